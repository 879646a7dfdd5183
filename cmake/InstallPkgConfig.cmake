# Run by cmake --install: writes the pkg-config files (COILFIT_PC_TEMPLATES,
# NAME.pc.in each) for the prefix being installed into. A library outside the linker's own directories is also found at run
# time through an rpath, so that `cc host.c $(pkg-config --cflags --libs
# coilfit)` gives a program that runs without LD_LIBRARY_PATH.
cmake_path(SET prefix NORMALIZE "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "(.)/$" "\\1" prefix "${prefix}")

function(coilfit_pc_dir out dir)
    if(IS_ABSOLUTE "${dir}")
        set(${out} "${dir}" PARENT_SCOPE)
    else()
        set(${out} "\${prefix}/${dir}" PARENT_SCOPE)
    endif()
endfunction()
coilfit_pc_dir(COILFIT_PC_LIBDIR_VALUE "${COILFIT_PC_LIBDIR}")
coilfit_pc_dir(COILFIT_PC_INCLUDEDIR_VALUE "${COILFIT_PC_INCLUDEDIR}")
set(COILFIT_PC_PREFIX "${prefix}")

string(REPLACE "\${prefix}" "${prefix}" libdir "${COILFIT_PC_LIBDIR_VALUE}")
set(COILFIT_PC_RPATH "")
list(FIND COILFIT_PC_SYSTEM_DIRS "${libdir}" system_dir)
if(system_dir EQUAL -1)
    set(COILFIT_PC_RPATH " -Wl,-rpath,\${libdir}")
endif()

foreach(template IN LISTS COILFIT_PC_TEMPLATES)
    get_filename_component(name "${template}" NAME)
    string(REGEX REPLACE "\\.in$" "" name "${name}")
    set(pc_file "$ENV{DESTDIR}${libdir}/pkgconfig/${name}")
    message(STATUS "Installing: ${pc_file}")
    configure_file("${template}" "${pc_file}" @ONLY)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${pc_file}")
endforeach()
