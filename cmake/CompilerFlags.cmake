# Compiler settings shared by every target of the build.
#
# Results must agree to the bit across compilers and platforms: no fused
# multiply-add contraction, no fast-math (it also turns on flush-to-zero for
# the whole process), and SSE2 doubles on 32-bit x86 instead of the x87 unit,
# whose excess precision changes results.

add_compile_options(-ffp-contract=off -fno-fast-math)

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(i[3-6]86|x86)$" OR
   (CMAKE_SIZEOF_VOID_P EQUAL 4 AND CMAKE_SYSTEM_PROCESSOR MATCHES "86"))
    add_compile_options(-msse2 -mfpmath=sse)
endif()

add_compile_options(-Wall -Wextra -Wpedantic)

foreach(flags_var CMAKE_C_FLAGS CMAKE_CXX_FLAGS CMAKE_EXE_LINKER_FLAGS CMAKE_SHARED_LINKER_FLAGS)
    if("${${flags_var}}" MATCHES "fast-math|Ofast")
        message(FATAL_ERROR "${flags_var} asks for fast-math, which breaks reproducible results")
    endif()
endforeach()
