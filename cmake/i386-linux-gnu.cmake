# 32-bit x86 with the build machine's compilers and -m32 (Debian: g++-multilib).
#
# What this builds runs natively where the kernel runs 32-bit programs. Some virtual machines'
# kernels do not; there it runs through qemu-i386 (Debian: qemu-user) instead, as in a cross build,
# and the tests that need a native run are left out. Configure with -DI386_RUNS_NATIVELY=ON or OFF
# to choose instead of asking the kernel.
set(CMAKE_C_FLAGS_INIT -m32)
set(CMAKE_CXX_FLAGS_INIT -m32)

# Libraries of the build machine's own word size are never taken: a library is looked for in the
# 32-bit directories (Debian's :i386 packages, g++-multilib), pkg-config reads the 32-bit packages'
# files only, and the 64-bit directories are ignored.
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} /usr/local/lib/i386-linux-gnu/pkgconfig:/usr/lib/i386-linux-gnu/pkgconfig:/usr/lib32/pkgconfig)
list(APPEND CMAKE_IGNORE_PATH
  /lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu /usr/local/lib/x86_64-linux-gnu /lib64 /usr/lib64)

# timeline records programs of its own word size and draws with libraries (libxml2 and others) that
# a 64-bit machine has in 64 bits only: the 32-bit build leaves it out, however it runs.
set(BUILD_TIMELINE OFF)

# The 32-bit dynamic loader is itself a 32-bit program: where it runs, the kernel runs them.
if(NOT DEFINED I386_RUNS_NATIVELY)
  execute_process(COMMAND /lib/ld-linux.so.2 --version
    RESULT_VARIABLE loader_status OUTPUT_QUIET ERROR_QUIET)
  if(loader_status EQUAL 0)
    set(I386_RUNS_NATIVELY ON)
  else()
    set(I386_RUNS_NATIVELY OFF)
  endif()
  set(I386_RUNS_NATIVELY ${I386_RUNS_NATIVELY} CACHE BOOL
    "Whether this kernel runs 32-bit x86 programs (else they run under qemu-i386)")
endif()
if(NOT I386_RUNS_NATIVELY)
  set(CMAKE_SYSTEM_NAME Linux)
  set(CMAKE_SYSTEM_PROCESSOR i686)
  find_program(QEMU_I386 qemu-i386 REQUIRED)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_I386})
endif()
