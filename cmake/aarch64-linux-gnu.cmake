# Cross-compiles for 64-bit ARM Linux with clang, against Debian's ARM64 cross libraries in
# /usr/aarch64-linux-gnu (libstdc++-12-dev-arm64-cross, with binutils-aarch64-linux-gnu for the
# linker), and runs what it built through qemu-user (qemu-aarch64).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(cross_target aarch64-linux-gnu)
set(CMAKE_C_COMPILER clang)
set(CMAKE_C_COMPILER_TARGET ${cross_target})
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_COMPILER_TARGET ${cross_target})
find_program(CMAKE_AR ${cross_target}-ar REQUIRED)
find_program(CMAKE_RANLIB ${cross_target}-ranlib REQUIRED)

# Headers, libraries and packages for the target come from its directory only; programs run on the
# build machine.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${cross_target})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_AARCH64} -L /usr/${cross_target})
