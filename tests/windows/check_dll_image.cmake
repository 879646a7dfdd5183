# Checks the image of a DLL with objdump -p: exactly its exports under their
# plain names and ordinals (coilfit.dll's three unless EXPORTS names others,
# "ordinal name" each), imports of system DLLs only (the compiler runtime is
# linked in), and no thread-local slot of its own (a thread runtime linked in
# takes one on every load and never frees it).
#   cmake -DOBJDUMP=<objdump> -DDLL=<dll> [-DEXPORTS=<ordinal name,...>] -P check_dll_image.cmake
cmake_minimum_required(VERSION 3.20)

if(DEFINED EXPORTS)
    # "1 a,2 b": commas, since a list would not survive the command line.
    string(REPLACE "," ";" expected_exports "${EXPORTS}")
else()
    set(expected_exports "1 CALC_L_R;2 GetVersionString;3 Test")
endif()
list(LENGTH expected_exports export_count)
set(system_dlls KERNEL32.dll msvcrt.dll ole32.dll VERSION.dll)

execute_process(COMMAND "${OBJDUMP}" -p "${DLL}" OUTPUT_VARIABLE dump RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed: ${status}")
endif()

set(failures "")

# Number of entries in the export address table and in the name table.
string(REGEX MATCH "Export Address Table[ \t]+([0-9a-fA-F]+)\n[ \t]*\\[Name Pointer/Ordinal\\] Table[ \t]+([0-9a-fA-F]+)"
       counts "${dump}")
if(NOT counts OR NOT CMAKE_MATCH_1 EQUAL export_count OR NOT CMAKE_MATCH_2 EQUAL export_count)
    list(APPEND failures "export table does not hold exactly ${export_count} entries, all of them named")
endif()

string(REGEX MATCH "Ordinal Base[ \t]+([0-9]+)" base_line "${dump}")
set(ordinal_base "${CMAKE_MATCH_1}")

# "[Ordinal/Name Pointer] Table" lists "[index] name", ordinal = index + base.
string(FIND "${dump}" "[Ordinal/Name Pointer] Table" names_at)
set(exports "")
if(names_at GREATER -1 AND ordinal_base)
    string(SUBSTRING "${dump}" ${names_at} -1 names_block)
    string(FIND "${names_block}" "\n\n" block_end)
    string(SUBSTRING "${names_block}" 0 ${block_end} names_block)
    string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]+" entries "${names_block}")
    foreach(entry IN LISTS entries)
        string(REGEX MATCH "\\[ *([0-9]+)\\] ([^\n]+)" _ "${entry}")
        math(EXPR ordinal "${CMAKE_MATCH_1} + ${ordinal_base}")
        list(APPEND exports "${ordinal} ${CMAKE_MATCH_2}")
    endforeach()
endif()
list(SORT exports)
if(NOT exports STREQUAL expected_exports)
    list(APPEND failures "exports are [${exports}], expected [${expected_exports}]")
endif()

string(REGEX MATCHALL "DLL Name: [^\n]+" import_lines "${dump}")
set(imports "")
foreach(line IN LISTS import_lines)
    string(REPLACE "DLL Name: " "" dll "${line}")
    list(APPEND imports "${dll}")
    if(NOT dll IN_LIST system_dlls)
        list(APPEND failures "imports ${dll}, which is not a system DLL")
    endif()
endforeach()

if(dump MATCHES "[ \t]TlsAlloc\n")
    list(APPEND failures "imports TlsAlloc: a thread runtime is linked in")
endif()

message(STATUS "exports (ordinal name): ${exports}")
message(STATUS "imports: ${imports}")
if(failures)
    list(JOIN failures "\n  " text)
    message(FATAL_ERROR "${DLL} image check failed:\n  ${text}")
endif()
