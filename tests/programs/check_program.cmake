# Runs one program as a learner would from a shell (no sanitizer options, nothing preloaded) and
# checks what it always prints. Run by CTest as
#   cmake -DCOMMAND=<emulator...;program> [-DSTATUS=<n>] [-DLINES=<n>] [-DEXPECT=<list>]
#         [-DLAST=<regex>] [-DEXPECTED_OUTPUT=<text>] [-DERROR=<regex>] [-DLIMIT=<seconds>]
#         -P check_program.cmake
#
# COMMAND          the program, after the emulator that runs it in a cross build, if any
# STATUS           the exit status (default 0)
# LINES            the number of lines on standard output
# EXPECT           entries "<n>:<regex>" or "<min>-<max>:<regex>": how many lines match the regex;
#                  every line must match one of them (when EXPECT is not empty)
# LAST             a regex for the last line
# EXPECTED_OUTPUT  the whole of standard output
# ERROR            a regex for standard error; without it, standard error must be empty
# LIMIT            the program is killed after this many seconds (default 120)
cmake_minimum_required(VERSION 3.25)

foreach(variable ENV{TSAN_OPTIONS} ENV{ASAN_OPTIONS} ENV{UBSAN_OPTIONS} ENV{LD_PRELOAD})
  unset(${variable})
endforeach()
if(NOT DEFINED STATUS)
  set(STATUS 0)
endif()
if(NOT DEFINED LIMIT)
  set(LIMIT 120)
endif()

execute_process(COMMAND ${COMMAND}
  INPUT_FILE /dev/null
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err
  RESULT_VARIABLE status
  TIMEOUT ${LIMIT})

set(failures "")
macro(fail message)
  string(APPEND failures "  ${message}\n")
endmacro()

if(NOT status STREQUAL STATUS)
  fail("exit status ${status}, expected ${STATUS}")
endif()
if(DEFINED ERROR)
  if(NOT err MATCHES "${ERROR}")
    fail("standard error does not match '${ERROR}'")
  endif()
elseif(NOT err STREQUAL "")
  fail("standard error is not empty")
endif()

if(DEFINED EXPECTED_OUTPUT AND NOT out STREQUAL EXPECTED_OUTPUT)
  fail("standard output differs from what was expected:\n${EXPECTED_OUTPUT}")
endif()

# The lines, as a list. Output lines never hold ';', '[' or ']', which would upset the list.
set(lines "")
if(NOT out STREQUAL "")
  if(NOT out MATCHES "\n$")
    fail("the last line is not terminated")
  endif()
  string(REGEX REPLACE "\n$" "" body "${out}")
  string(REPLACE "\n" ";" lines "${body}")
endif()
list(LENGTH lines line_count)
if(DEFINED LINES AND NOT line_count EQUAL LINES)
  fail("${line_count} lines, expected ${LINES}")
endif()
if(DEFINED LAST)
  list(POP_BACK lines last_line)
  list(APPEND lines "${last_line}")
  if(NOT last_line MATCHES "${LAST}")
    fail("the last line '${last_line}' does not match '${LAST}'")
  endif()
endif()

if(NOT EXPECT STREQUAL "")
  set(matched_lines "")
  foreach(entry IN LISTS EXPECT)
    if(NOT entry MATCHES "^([0-9]+)(-([0-9]+))?:(.+)$")
      message(FATAL_ERROR "malformed EXPECT entry '${entry}'")
    endif()
    set(min ${CMAKE_MATCH_1})
    set(max ${CMAKE_MATCH_3})
    if(max STREQUAL "")
      set(max ${min})
    endif()
    set(regex "${CMAKE_MATCH_4}")
    set(count 0)
    set(index 0)
    foreach(line IN LISTS lines)
      if(line MATCHES "${regex}")
        math(EXPR count "${count} + 1")
        list(APPEND matched_lines ${index})
      endif()
      math(EXPR index "${index} + 1")
    endforeach()
    if(count LESS min OR count GREATER max)
      fail("${count} lines match '${regex}', expected ${min} to ${max}")
    endif()
  endforeach()
  set(index 0)
  foreach(line IN LISTS lines)
    if(NOT index IN_LIST matched_lines)
      fail("unexpected line '${line}'")
    endif()
    math(EXPR index "${index} + 1")
  endforeach()
endif()

if(NOT failures STREQUAL "")
  list(JOIN COMMAND " " command)
  message(FATAL_ERROR "${command}:\n${failures}standard output:\n${out}standard error:\n${err}")
endif()
