# Cross build of the 32-bit Windows DLL with Debian's mingw-w64 compilers:
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake
#
# The -posix compilers: the default -win32 thread model has no std::mutex,
# which GoogleTest and the thread tests need. The DLL itself is built without
# exceptions, so no thread runtime is linked into it (exports/CMakeLists.txt). The floating-point flags (SSE2 doubles, no
# contraction) come from CompilerFlags.cmake, which keys on the processor
# named here.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(COILFIT_MINGW_TRIPLET i686-w64-mingw32)
set(CMAKE_C_COMPILER ${COILFIT_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${COILFIT_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${COILFIT_MINGW_TRIPLET}-windres)
set(CMAKE_OBJDUMP ${COILFIT_MINGW_TRIPLET}-objdump)
set(CMAKE_DLLTOOL ${COILFIT_MINGW_TRIPLET}-dlltool)

set(CMAKE_FIND_ROOT_PATH /usr/${COILFIT_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The compiler runtime (libgcc, libstdc++, winpthread where used) is linked in, so the
# DLL and the test programs import only system DLLs.
set(COILFIT_MINGW_STATIC_RUNTIME "-static -static-libgcc -static-libstdc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${COILFIT_MINGW_STATIC_RUNTIME}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${COILFIT_MINGW_STATIC_RUNTIME}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${COILFIT_MINGW_STATIC_RUNTIME}")

# Test programs run under Wine (CTest and GoogleTest discovery use this).
find_program(COILFIT_WINE wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${COILFIT_WINE}")

# Windows finds a DLL next to the program that loads it: programs and DLLs
# of the cross build all land in bin/.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
