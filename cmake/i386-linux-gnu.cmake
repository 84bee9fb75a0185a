# 32-bit x86 with the build machine's compilers and -m32 (Debian: g++-multilib).
#
# What this builds runs natively where the kernel runs 32-bit programs. Some virtual machines'
# kernels do not; there it runs through qemu-i386 (Debian: qemu-user) instead, as in a cross build,
# and the tests that need a native run are left out.
set(CMAKE_C_FLAGS_INIT -m32)
set(CMAKE_CXX_FLAGS_INIT -m32)

# The 32-bit dynamic loader is itself a 32-bit program.
execute_process(COMMAND /lib/ld-linux.so.2 --version
  RESULT_VARIABLE loader_status OUTPUT_QUIET ERROR_QUIET)
if(NOT loader_status EQUAL 0)
  set(CMAKE_SYSTEM_NAME Linux)
  set(CMAKE_SYSTEM_PROCESSOR i686)
  find_program(QEMU_I386 qemu-i386 REQUIRED)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_I386})
endif()
