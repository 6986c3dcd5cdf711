# Toolchain for Debian's cross compilers, with the programs and tests linked
# statically so that qemu-user runs them without the target's libraries:
#
#   cmake -S . -B build-cross-s390x -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/cross-linux.cmake -DQPK_CROSS_ARCH=s390x
#
# QPK_CROSS_ARCH is the first word of the compiler's triplet (aarch64,
# s390x, ...); QPK_CROSS_PREFIX, if given, is searched for packages built for
# the target (scripts/cross puts GoogleTest there). CTest and test discovery
# run the target's programs through qemu-ARCH.
if(NOT QPK_CROSS_ARCH)
  message(FATAL_ERROR "cross-linux.cmake needs -DQPK_CROSS_ARCH=aarch64 (or s390x, ...)")
endif()
# Try-compiles read this file again; they see only the variables listed here.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QPK_CROSS_ARCH QPK_CROSS_PREFIX)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${QPK_CROSS_ARCH})
set(qpk_cross_triplet ${QPK_CROSS_ARCH}-linux-gnu)
set(CMAKE_C_COMPILER ${qpk_cross_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${qpk_cross_triplet}-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${QPK_CROSS_ARCH})
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

set(CMAKE_FIND_ROOT_PATH /usr/${qpk_cross_triplet} ${QPK_CROSS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
