# What cmake --install writes besides the targets: the CMake package
# (find_package(coilfit) gives coilfit::coilfit, the C library, and
# coilfit::circuit, the circuit fit for C and C++) and the pkg-config files coilfit.pc
# and coilfit-circuit.pc.
include(CMakePackageConfigHelpers)

set(COILFIT_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/coilfit")
install(EXPORT coilfitTargets NAMESPACE coilfit:: DESTINATION "${COILFIT_INSTALL_CMAKEDIR}")
configure_package_config_file(cmake/coilfitConfig.cmake.in "${PROJECT_BINARY_DIR}/coilfitConfig.cmake"
    INSTALL_DESTINATION "${COILFIT_INSTALL_CMAKEDIR}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/coilfitConfigVersion.cmake"
    COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/coilfitConfig.cmake" "${PROJECT_BINARY_DIR}/coilfitConfigVersion.cmake"
    DESTINATION "${COILFIT_INSTALL_CMAKEDIR}")

# The prefix is only known when installing (cmake --install --prefix P), so
# the pkg-config files are written then.
set(COILFIT_PC_TEMPLATES "${PROJECT_SOURCE_DIR}/cmake/coilfit.pc.in")
if(TARGET coilfit_circuit_shared)
    list(APPEND COILFIT_PC_TEMPLATES "${PROJECT_SOURCE_DIR}/cmake/coilfit-circuit.pc.in")
endif()
install(CODE "
set(COILFIT_PC_TEMPLATES \"${COILFIT_PC_TEMPLATES}\")
set(COILFIT_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
set(COILFIT_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
set(COILFIT_PC_VERSION \"${PROJECT_VERSION}\")
set(COILFIT_PC_SYSTEM_DIRS \"${CMAKE_C_IMPLICIT_LINK_DIRECTORIES}\")
include(\"${PROJECT_SOURCE_DIR}/cmake/InstallPkgConfig.cmake\")
")
