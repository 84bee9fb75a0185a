# Installs pcomm into temporary prefixes and builds and runs an outside consumer, in C++ and in C,
# against each, once through find_package(pcomm) and once through pkg-config. Two installs: this
# build's library, and the other kind (shared when this build's is static, and the other way round)
# from a build of pcomm alone (its own project, pcomm/) made here with the same compiler, flags and
# toolchain file. In a cross build the consumer runs through the emulator. Run by CTest as `cmake -D... -P`, with: BUILD_DIR, CONFIG,
# SOURCE_DIR, WORK_DIR, GENERATOR, TOOLCHAIN_FILE, CXX, CXX_TARGET, CXX_FLAGS, CC, C_FLAGS, LINKER_FLAGS,
# BUILD_TYPE, SHARED (this build's BUILD_SHARED_LIBS), LIBDIR (CMAKE_INSTALL_LIBDIR), VERSION,
# READELF, NM, EMULATOR.
# Each install must hold pcomm.h and pcomm.hpp as its only headers, and its library must define no global symbol
# but the pq_* operations: the queue's internals and test hooks stay inside, and a program's own
# names (the consumer's Sleepers, Wakeups and cpu_pause) never meet them.
cmake_minimum_required(VERSION 3.25)

function(run)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "OUTPUT" "COMMAND")
  execute_process(COMMAND ${arg_COMMAND} RESULT_VARIABLE status OUTPUT_VARIABLE out
                  ERROR_VARIABLE out TIMEOUT 120)
  if(NOT status EQUAL 0)
    list(JOIN arg_COMMAND " " command)
    message(FATAL_ERROR "${command}: ${status}\n${out}")
  endif()
  if(arg_OUTPUT)
    set(${arg_OUTPUT} "${out}" PARENT_SCOPE)
  endif()
endfunction()

function(expect_app_output app)
  run(COMMAND ${EMULATOR} ${app} OUTPUT out)
  if(NOT out STREQUAL "sum 42\n")
    message(FATAL_ERROR "${app} printed '${out}', expected 'sum 42'")
  endif()
endfunction()

# Fails unless every global symbol that `library` defines (nm -C --defined-only --extern-only; with
# -D, its dynamic symbols) is a pq_* operation or one that the compiler, the linker or the C++
# standard library puts there: names reserved to them (_init, _fini, __bss_start, _edata, _end,
# DW.ref.__gxx_personality_v0, __clang_call_terminate), and instances of the standard library's inline
# code in namespace std (std::atomic's wait, and in a build without optimisation std::chrono's
# operators and the like) or its placement new and delete.
function(expect_only_pq_symbols library dynamic)
  set(options -C --defined-only --extern-only)
  if(dynamic)
    list(APPEND options -D)
  endif()
  run(COMMAND ${NM} ${options} ${library} OUTPUT listing)
  string(REPLACE "\n" ";" lines "${listing}")
  set(operations "")
  set(foreign "")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^[0-9a-fA-F]* *[A-Za-z] (.+)$")
      continue() # an object's name in an archive, or a blank line
    endif()
    set(name "${CMAKE_MATCH_1}")
    string(REGEX REPLACE "\\(.*" "" before_arguments "${name}")
    if(name MATCHES "^pq_(create|destroy|put|get|try_put|try_get|put_until|get_until|close|create_sized|value_size|put_value|get_value|try_put_value|try_get_value|put_value_until|get_value_until)$")
      list(APPEND operations "${CMAKE_MATCH_1}")
    elseif(name MATCHES "^_" OR name MATCHES "^DW\\.ref\\."
           OR before_arguments MATCHES "(^| )std::"
           OR name MATCHES "^operator (new|delete)(\\[\\])?\\(.*void\\*\\)$")
      continue()
    else()
      list(APPEND foreign "${line}")
    endif()
  endforeach()
  list(SORT operations)
  set(expected close create create_sized destroy get get_until get_value get_value_until put put_until
      put_value put_value_until try_get try_get_value try_put try_put_value value_size)
  if(NOT operations STREQUAL expected)
    message(FATAL_ERROR "${library}: defines pq_ '${operations}', expected ${expected}:\n${listing}")
  endif()
  if(NOT foreign STREQUAL "")
    list(JOIN foreign "\n" foreign)
    message(FATAL_ERROR "${library}: global symbols beyond the pq_* operations:\n${foreign}")
  endif()
endfunction()

# Configures, builds and runs the consumer against the install in `prefix`, both ways.
function(consume prefix shared)
  set(libdir ${prefix}/${LIBDIR})
  foreach(file include/pcomm.h include/pcomm.hpp ${LIBDIR}/cmake/pcomm/pcommConfig.cmake
          ${LIBDIR}/cmake/pcomm/pcommConfigVersion.cmake ${LIBDIR}/pkgconfig/pcomm.pc)
    if(NOT EXISTS ${prefix}/${file})
      message(FATAL_ERROR "not installed: ${prefix}/${file}")
    endif()
  endforeach()
  file(GLOB_RECURSE headers LIST_DIRECTORIES false RELATIVE ${prefix}/include ${prefix}/include/*)
  list(SORT headers)
  if(NOT headers STREQUAL "pcomm.h;pcomm.hpp")
    message(FATAL_ERROR "headers installed: '${headers}', expected pcomm.h and pcomm.hpp alone")
  endif()
  if(shared)
    foreach(file libpcomm.so libpcomm.so.${VERSION})
      if(NOT EXISTS ${libdir}/${file})
        message(FATAL_ERROR "not installed: ${libdir}/${file}")
      endif()
    endforeach()
    run(COMMAND ${READELF} -d ${libdir}/libpcomm.so.${VERSION} OUTPUT dynamic)
    string(REGEX MATCH "Library soname: \\[[^]]*\\]" soname "${dynamic}")
    string(REGEX MATCH "^[0-9]+" major "${VERSION}")
    if(NOT soname STREQUAL "Library soname: [libpcomm.so.${major}]")
      message(FATAL_ERROR "libpcomm.so.${VERSION}: '${soname}', expected libpcomm.so.${major}")
    endif()
    expect_only_pq_symbols(${libdir}/libpcomm.so.${VERSION} TRUE)
  elseif(NOT EXISTS ${libdir}/libpcomm.a)
    message(FATAL_ERROR "not installed: ${libdir}/libpcomm.a")
  else()
    expect_only_pq_symbols(${libdir}/libpcomm.a FALSE)
  endif()

  set(consumer ${CMAKE_CURRENT_LIST_DIR}/consumer)
  set(build ${prefix}-consumer)
  set(root "")
  if(NOT toolchain STREQUAL "")
    set(root -DCMAKE_FIND_ROOT_PATH=${prefix}) # a cross build looks for packages under its roots only
  endif()
  run(COMMAND ${CMAKE_COMMAND} -S ${consumer} -B ${build} -G ${GENERATOR} ${toolchain} ${root}
      -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
      -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_CXX_FLAGS=${CXX_FLAGS} -DCMAKE_C_COMPILER=${CC}
      -DCMAKE_C_FLAGS=${C_FLAGS} -DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS} -DCMAKE_BUILD_TYPE=${BUILD_TYPE})
  run(COMMAND ${CMAKE_COMMAND} --build ${build} ${config})
  foreach(name app c_app sized_app sized_c_app)
    file(GLOB_RECURSE app LIST_DIRECTORIES false ${build}/${name})
    expect_app_output(${app})
  endforeach()

  set(ENV{PKG_CONFIG_PATH} ${libdir}/pkgconfig)
  run(COMMAND pkg-config --modversion pcomm OUTPUT version)
  if(NOT version STREQUAL "${VERSION}\n")
    message(FATAL_ERROR "pkg-config --modversion pcomm: '${version}', expected ${VERSION}")
  endif()
  set(app ${prefix}-app-pkg-config)
  run(COMMAND sh -c "\"$0\" ${target} ${CXX_FLAGS} ${LINKER_FLAGS} \"$1\" \"$2\" -o \"$3\" $(pkg-config --cflags --libs pcomm)"
      ${CXX} ${consumer}/app.cpp ${consumer}/own_names.cpp ${app})
  # From C, with the C compiler: a static library brings the C++ library it needs (--static).
  set(c_app ${prefix}-c-app-pkg-config)
  set(static "")
  if(NOT shared)
    set(static --static)
  endif()
  run(COMMAND sh -c "\"$0\" ${target} -std=c11 ${C_FLAGS} ${LINKER_FLAGS} \"$1\" -o \"$2\" $(pkg-config --cflags --libs ${static} pcomm)"
      ${CC} ${consumer}/c_app.c ${c_app})
  set(sized_app ${prefix}-sized-app-pkg-config)
  run(COMMAND sh -c "\"$0\" ${target} -std=c++17 ${CXX_FLAGS} ${LINKER_FLAGS} \"$1\" -o \"$2\" $(pkg-config --cflags --libs pcomm)"
      ${CXX} ${consumer}/sized_app.cpp ${sized_app})
  set(sized_c_app ${prefix}-sized-c-app-pkg-config)
  run(COMMAND sh -c "\"$0\" ${target} -std=c11 ${C_FLAGS} ${LINKER_FLAGS} \"$1\" -o \"$2\" $(pkg-config --cflags --libs ${static} pcomm)"
      ${CC} ${consumer}/sized_c_app.c ${sized_c_app})
  set(ENV{LD_LIBRARY_PATH} ${libdir})
  expect_app_output(${app})
  expect_app_output(${c_app})
  expect_app_output(${sized_app})
  expect_app_output(${sized_c_app})
  unset(ENV{LD_LIBRARY_PATH})
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(config "")
if(NOT CONFIG STREQUAL "")
  set(config --config ${CONFIG})
endif()
set(toolchain "")
if(NOT TOOLCHAIN_FILE STREQUAL "")
  set(toolchain -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE})
endif()
set(target "")
if(NOT CXX_TARGET STREQUAL "")
  set(target --target=${CXX_TARGET})
endif()
if(SHARED)
  set(kind shared)
  set(other_kind static)
  set(other_shared OFF)
else()
  set(kind static)
  set(other_kind shared)
  set(other_shared ON)
endif()

run(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} ${config} --prefix ${WORK_DIR}/${kind})
consume(${WORK_DIR}/${kind} ${SHARED})

set(other_build ${WORK_DIR}/build-${other_kind})
run(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/pcomm -B ${other_build} -G ${GENERATOR} ${toolchain}
    -DBUILD_SHARED_LIBS=${other_shared} -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_CXX_FLAGS=${CXX_FLAGS} -DCMAKE_C_COMPILER=${CC} -DCMAKE_C_FLAGS=${C_FLAGS}
    -DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS} -DCMAKE_SHARED_LINKER_FLAGS=${LINKER_FLAGS}
    -DCMAKE_BUILD_TYPE=${BUILD_TYPE})
run(COMMAND ${CMAKE_COMMAND} --build ${other_build} ${config} --target pcomm)
run(COMMAND ${CMAKE_COMMAND} --install ${other_build} ${config}
    --prefix ${WORK_DIR}/${other_kind})
consume(${WORK_DIR}/${other_kind} ${other_shared})
