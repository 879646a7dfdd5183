# The parts of the build that depend on what the machine has. An automatic
# choice is made afresh at every configure and never cached, so a configure
# run before a package was installed cannot leave a part switched off; what
# the user sets explicitly (ON or OFF) is kept. coilfit_report_parts() prints
# what is built and why a part is not, and writes the same lines to
# coilfit-parts.txt in the build tree, where the test command reads them.

set(COILFIT_PARTS_SUMMARY "")

# coilfit_part(NAME ON|OFF REASON): one line of the summary.
function(coilfit_part name state reason)
    set(line "${name}\t${state}\t${reason}")
    set(COILFIT_PARTS_SUMMARY "${COILFIT_PARTS_SUMMARY}${line}\n" PARENT_SCOPE)
endfunction()

# Called at the end of the top-level CMakeLists.txt, when every choice is made.
function(coilfit_report_parts)
    coilfit_part(library ON "libcoilfit and the exported analysis")
    if(COILFIT_BUILD_CLI AND NOT CMAKE_CROSSCOMPILING)
        coilfit_part(tool ON "the coilfit tool")
        if(COILFIT_BUILD_MAN_PAGE)
            coilfit_part(man-page ON "the man page, with help2man")
        else()
            coilfit_part(man-page OFF "the man page: COILFIT_BUILD_MAN_PAGE=OFF")
        endif()
    else()
        coilfit_part(tool OFF "the coilfit tool: COILFIT_BUILD_CLI=OFF or a cross build")
    endif()
    coilfit_part(python ${COILFIT_PYTHON_PART})
    if(COILFIT_BUILD_TESTS)
        coilfit_part(tests ON "the CTest suite")
    else()
        coilfit_part(tests OFF "the CTest suite: COILFIT_BUILD_TESTS=OFF")
    endif()
    if(NOT COILFIT_BUILD_TESTS)
        coilfit_part(install-test OFF "the test of the installed tree: COILFIT_BUILD_TESTS=OFF")
    elseif(CMAKE_CROSSCOMPILING)
        coilfit_part(install-test OFF "the test of the installed tree: a cross build")
    elseif(NOT COILFIT_TEST_INSTALL)
        coilfit_part(install-test OFF "the test of the installed tree: COILFIT_TEST_INSTALL=OFF")
    else()
        coilfit_part(install-test ON "the test of the installed tree")
    endif()
    if(COILFIT_BUILD_BENCHMARKS)
        coilfit_part(benchmarks ON "the benchmarks")
    else()
        coilfit_part(benchmarks OFF "the benchmarks: COILFIT_BUILD_BENCHMARKS=OFF")
    endif()
    file(WRITE "${PROJECT_BINARY_DIR}/coilfit-parts.txt" "${COILFIT_PARTS_SUMMARY}")
    message(STATUS "coilfit ${PROJECT_VERSION} builds:")
    string(REPLACE "\n" ";" lines "${COILFIT_PARTS_SUMMARY}")
    foreach(line IN LISTS lines)
        if(line STREQUAL "")
            continue()
        endif()
        string(REPLACE "\t" ";" fields "${line}")
        list(GET fields 0 name)
        list(GET fields 1 state)
        list(GET fields 2 reason)
        string(LENGTH "${name}" length)
        math(EXPR padding "16 - ${length}")
        string(REPEAT " " ${padding} pad)
        if(state)
            message(STATUS "  ${name}${pad}yes  ${reason}")
        else()
            message(STATUS "  ${name}${pad}no   ${reason}")
        endif()
    endforeach()
endfunction()

# The Python package: AUTO builds it whenever Debian's pybind11 and the
# interpreter's headers are found, looked for at every configure; ON requires
# them; OFF leaves it out.
set(COILFIT_BUILD_PYTHON AUTO CACHE STRING
    "Build the Python package coilfit (pybind11): AUTO (when pybind11 is found, checked at every configure), ON or OFF")
set_property(CACHE COILFIT_BUILD_PYTHON PROPERTY STRINGS AUTO ON OFF)
# A build tree configured by an earlier version holds a BOOL entry, the
# automatic choice of its first configure: it becomes AUTO. (An explicit
# -DCOILFIT_BUILD_PYTHON=OFF on such a tree is given as :STRING to stay off.)
get_property(coilfit_python_type CACHE COILFIT_BUILD_PYTHON PROPERTY TYPE)
if(coilfit_python_type STREQUAL "BOOL")
    message(STATUS "coilfit: COILFIT_BUILD_PYTHON=${COILFIT_BUILD_PYTHON} was cached by an earlier configure's "
                   "automatic choice; it is now AUTO, decided at every configure")
    set_property(CACHE COILFIT_BUILD_PYTHON PROPERTY TYPE STRING)
    set_property(CACHE COILFIT_BUILD_PYTHON PROPERTY VALUE AUTO)
endif()
string(TOUPPER "${COILFIT_BUILD_PYTHON}" coilfit_python_choice)
if(coilfit_python_choice MATCHES "^(ON|YES|TRUE|Y|1)$")
    set(coilfit_python_choice ON)
elseif(coilfit_python_choice MATCHES "^(OFF|NO|FALSE|N|0)$")
    set(coilfit_python_choice OFF)
elseif(NOT coilfit_python_choice STREQUAL "AUTO")
    message(FATAL_ERROR "COILFIT_BUILD_PYTHON=${COILFIT_BUILD_PYTHON}: give AUTO, ON or OFF")
endif()

set(coilfit_python_reason "")
if(CMAKE_CROSSCOMPILING)
    set(coilfit_python_reason "a cross build")
elseif(coilfit_python_choice STREQUAL "OFF")
    set(coilfit_python_reason "COILFIT_BUILD_PYTHON=OFF")
else()
    # Built for Debian's interpreter, which Debian's numpy is built for.
    if(NOT DEFINED Python_EXECUTABLE AND EXISTS /usr/bin/python3)
        set(Python_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "Python interpreter the package is built for")
    endif()
    # The headers of the interpreter first: pybind11 insists on them. A
    # failed search is not cached, so the next configure looks again.
    find_package(Python 3.9 COMPONENTS Interpreter Development.Module QUIET)
    if(Python_FOUND)
        set(PYBIND11_FINDPYTHON ON)
        find_package(pybind11 2.6 CONFIG QUIET)
    endif()
    if(NOT Python_FOUND)
        set(coilfit_python_reason "no Python 3.9 or later with its headers (bash scripts/install-deps.sh python)")
    elseif(NOT pybind11_FOUND)
        set(coilfit_python_reason "no pybind11 (bash scripts/install-deps.sh python)")
    endif()
endif()

# The decision shadows the cache entry for the rest of the configure.
if(coilfit_python_reason STREQUAL "")
    set(COILFIT_BUILD_PYTHON ON)
    set(COILFIT_PYTHON_PART ON "the Python package (COILFIT_BUILD_PYTHON=${coilfit_python_choice}, Python ${Python_VERSION}, pybind11 ${pybind11_VERSION})")
elseif(coilfit_python_choice STREQUAL "ON" AND NOT CMAKE_CROSSCOMPILING)
    # The summary says why, for the test command's table of suites.
    file(WRITE "${PROJECT_BINARY_DIR}/coilfit-parts.txt" "python\tOFF\tthe Python package: ${coilfit_python_reason}\n")
    message(FATAL_ERROR "COILFIT_BUILD_PYTHON=ON, but ${coilfit_python_reason}")
else()
    set(COILFIT_BUILD_PYTHON OFF)
    set(COILFIT_PYTHON_PART OFF "the Python package: ${coilfit_python_reason}")
endif()
