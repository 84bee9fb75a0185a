# Builds the project in subproject/, which takes pcomm in from its sources, once through
# add_subdirectory and once through FetchContent, and runs its consumers (through the emulator in
# a cross build). Run by CTest as `cmake -D... -P`, with: SOURCE_DIR (pcomm's folder), WORK_DIR,
# GENERATOR, TOOLCHAIN_FILE, CXX, CXX_FLAGS, CC, C_FLAGS, LINKER_FLAGS, BUILD_TYPE, EMULATOR.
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

file(REMOVE_RECURSE ${WORK_DIR})
set(toolchain "")
if(NOT TOOLCHAIN_FILE STREQUAL "")
  set(toolchain -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE})
endif()
foreach(how add_subdirectory FetchContent)
  set(build ${WORK_DIR}/${how})
  run(COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/subproject -B ${build} -G ${GENERATOR} ${toolchain}
      -DHOW=${how} -DPCOMM_SOURCE_DIR=${SOURCE_DIR}
      -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_CXX_FLAGS=${CXX_FLAGS} -DCMAKE_C_COMPILER=${CC}
      -DCMAKE_C_FLAGS=${C_FLAGS} -DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS} -DCMAKE_BUILD_TYPE=${BUILD_TYPE})
  run(COMMAND ${CMAKE_COMMAND} --build ${build})
  foreach(name app c_app sized_app sized_c_app)
    run(COMMAND ${EMULATOR} ${build}/${name} OUTPUT out)
    if(NOT out STREQUAL "sum 42\n")
      message(FATAL_ERROR "${how}: ${name} printed '${out}', expected 'sum 42'")
    endif()
  endforeach()
endforeach()
