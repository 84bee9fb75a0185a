# Fails when a library that the configure found is not of the build's word size: a 32-bit build that
# found a 64-bit library would link it, or fail to, only later. Run by CTest as `cmake -D... -P`,
# with CACHE (the build's CMakeCache.txt), READELF and CLASS (ELF32 or ELF64).
cmake_minimum_required(VERSION 3.25)

file(STRINGS ${CACHE} entries REGEX "^[^#/].*:FILEPATH=.*\\.(so|a)(\\.[0-9.]+)?$")
set(checked "")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "^([^:]*):FILEPATH=(.*)$" "\\1;\\2" entry "${entry}")
  list(GET entry 0 name)
  list(GET entry 1 library)
  if(NOT EXISTS ${library})
    continue()
  endif()
  execute_process(COMMAND ${READELF} -h ${library} OUTPUT_VARIABLE header RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT header MATCHES "Class: +${CLASS}")
    message(FATAL_ERROR "${name} is ${library}, which is not ${CLASS}")
  endif()
  list(APPEND checked ${library})
endforeach()
message(STATUS "libraries found, all ${CLASS}: ${checked}")
