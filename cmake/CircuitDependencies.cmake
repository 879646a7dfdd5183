# Eigen and Ceres' header-only TinySolver for the circuit fit: Eigen3::Eigen
# and COILFIT_CERES_INCLUDE_DIR. A native build finds Debian's packages. The
# cross build for Windows uses the same headers (templates only, nothing of
# the Linux libraries is linked, and TinySolver and Jet need neither glog nor
# gflags), from a folder that holds the ceres headers alone, so that the
# host's C library headers in /usr/include stay out of the Windows build.
if(NOT CMAKE_CROSSCOMPILING)
    find_package(Eigen3 3.3 REQUIRED NO_MODULE)
    find_path(COILFIT_CERES_INCLUDE_DIR ceres/tiny_solver.h REQUIRED)
    return()
endif()

set(COILFIT_HOST_EIGEN_DIR "/usr/include/eigen3" CACHE PATH "Eigen headers of the build machine, for the cross build")
set(COILFIT_HOST_CERES_DIR "/usr/include/ceres" CACHE PATH "Ceres headers of the build machine, for the cross build")
foreach(header "${COILFIT_HOST_EIGEN_DIR}/Eigen/Core" "${COILFIT_HOST_CERES_DIR}/tiny_solver.h")
    if(NOT EXISTS "${header}")
        message(FATAL_ERROR "${header} not found: the circuit fit needs Debian's libeigen3-dev and libceres-dev")
    endif()
endforeach()
if(NOT TARGET Eigen3::Eigen)
    add_library(Eigen3::Eigen INTERFACE IMPORTED)
    set_target_properties(Eigen3::Eigen PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${COILFIT_HOST_EIGEN_DIR}"
        INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${COILFIT_HOST_EIGEN_DIR}")
endif()
set(COILFIT_CERES_INCLUDE_DIR "${CMAKE_BINARY_DIR}/host-headers")
file(MAKE_DIRECTORY "${COILFIT_CERES_INCLUDE_DIR}")
file(CREATE_LINK "${COILFIT_HOST_CERES_DIR}" "${COILFIT_CERES_INCLUDE_DIR}/ceres" SYMBOLIC)
