# Reads the PREFIX.json that explore writes with -o (RESULT) and writes each field that
# exercises/check reports into a file of its own, FIELDS.<field>: runs, complete and verdict, and,
# when a run broke the expectation, broken.end, broken.schedule, broken.stdout, broken.why and
# broken.replay. A file holds its field's text as it is (several lines, quotes, ";"), so the shell
# passes it on whole. string(JSON) is the JSON reader here because cmake is there wherever the
# exercises are built, and python3 and jq need not be.
#
#   cmake -DRESULT=PREFIX.json -DFIELDS=DIR/field -P read_result.cmake
cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED RESULT OR NOT DEFINED FIELDS)
  message(FATAL_ERROR "usage: cmake -DRESULT=PREFIX.json -DFIELDS=DIR/field -P read_result.cmake")
endif()
file(READ "${RESULT}" json)

# The arguments are the path of the field in the JSON, such as "broken schedule".
function(copy_field)
  string(JSON value ERROR_VARIABLE error GET "${json}" ${ARGN})
  if(error)
    message(FATAL_ERROR "${RESULT}: ${error}")
  endif()
  list(JOIN ARGN "." name)
  file(WRITE "${FIELDS}.${name}" "${value}")
endfunction()

foreach(field runs complete verdict)
  copy_field(${field})
endforeach()
string(JSON broken_type ERROR_VARIABLE error TYPE "${json}" broken)
if(error)
  message(FATAL_ERROR "${RESULT}: ${error}")
endif()
if(broken_type STREQUAL "OBJECT")
  foreach(field end schedule stdout why replay)
    copy_field(broken ${field})
  endforeach()
endif()
