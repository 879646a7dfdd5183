# coilfit_soname(VARIABLE LIBRARY): the soname of the shared library file
# LIBRARY (links followed), read from its dynamic section, for code that
# loads at run time the very library it was compiled against.
function(coilfit_soname variable library)
    get_filename_component(file "${library}" REALPATH)
    execute_process(COMMAND "${CMAKE_OBJDUMP}" -p "${file}" OUTPUT_VARIABLE dump RESULT_VARIABLE status ERROR_QUIET)
    if(NOT status EQUAL 0 OR NOT dump MATCHES "SONAME +([^ \t\r\n]+)")
        message(FATAL_ERROR "cannot read the soname of ${library} (${file})")
    endif()
    set(${variable} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()
