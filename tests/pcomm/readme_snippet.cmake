# Compiles the ```cpp blocks of a README that use pcomm::queue as its reader would write them,
# against pcomm.hpp, so that a change to the header that breaks them fails a test. (The README's
# other ```cpp blocks are excerpts of example programs, which are built whole.) Each block becomes the
# body of a function of its own, in a translation unit that includes pcomm.hpp alone and defines
# what the blocks take as the reader's: a `struct Reading` of two fields and `use(const Reading &)`.
# Run with cmake -P, given
#   README    the Markdown file
#   COMPILER  the C++ compiler, with FLAGS (one string, as CMAKE_CXX_FLAGS) and CXX_TARGET (may be empty)
#   INCLUDE   pcomm's include directory
#   WORK      a directory for the translation unit and its object
cmake_minimum_required(VERSION 3.25)
foreach(name README COMPILER INCLUDE WORK)
  if(NOT DEFINED ${name})
    message(FATAL_ERROR "readme_snippet.cmake: -D${name}=... is missing")
  endif()
endforeach()

file(READ "${README}" rest)
set(source "// Made by tests/pcomm/readme_snippet.cmake from ${README}.\n")
string(APPEND source "#include \"pcomm.hpp\"\n\n")
string(APPEND source "struct Reading {\n    int sensor;\n    double value;\n};\n")
string(APPEND source "void use(const Reading &) {}\n")

# Walks the file block by block, keeping the line each block starts on, so that a compiler's error
# names the README's own line.
set(fence "```cpp\n")
string(LENGTH "${fence}" fence_length)
set(line 1)
set(blocks 0)
while(TRUE)
  string(FIND "${rest}" "${fence}" start)
  if(start EQUAL -1)
    break()
  endif()
  math(EXPR start "${start} + ${fence_length}")
  string(SUBSTRING "${rest}" 0 ${start} before)
  string(REGEX MATCHALL "\n" newlines "${before}")
  list(LENGTH newlines skipped)
  math(EXPR line "${line} + ${skipped}")
  string(SUBSTRING "${rest}" ${start} -1 rest)
  string(FIND "${rest}" "\n```" end)
  if(end EQUAL -1)
    message(FATAL_ERROR "${README}:${line}: a ```cpp block that is never closed")
  endif()
  string(SUBSTRING "${rest}" 0 ${end} block)
  string(FIND "${block}" "pcomm::queue" uses_queue)
  if(NOT uses_queue EQUAL -1)
    math(EXPR blocks "${blocks} + 1")
    string(APPEND source "\nvoid snippet_${blocks}() {\n#line ${line} \"${README}\"\n${block}\n}\n")
  endif()
  string(SUBSTRING "${rest}" ${end} -1 rest)
  string(REGEX MATCHALL "\n" newlines "${block}")
  list(LENGTH newlines skipped)
  math(EXPR line "${line} + ${skipped}")
endwhile()
if(blocks EQUAL 0)
  message(FATAL_ERROR "${README} has no ```cpp block that uses pcomm::queue")
endif()

file(MAKE_DIRECTORY "${WORK}")
file(WRITE "${WORK}/readme_snippet.cpp" "${source}")
separate_arguments(flags UNIX_COMMAND "${FLAGS}")
if(CXX_TARGET)
  list(APPEND flags "--target=${CXX_TARGET}")
endif()
# The C++ that pcomm.hpp asks for at least, with the suite's warnings.
execute_process(
  COMMAND "${COMPILER}" ${flags} -std=c++17 -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Werror
          "-I${INCLUDE}" -c "${WORK}/readme_snippet.cpp" -o "${WORK}/readme_snippet.o"
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the ```cpp blocks of ${README} that use pcomm::queue (${blocks}) do not compile against ${INCLUDE}:\n${output}")
endif()
message(STATUS "the ```cpp blocks of ${README} that use pcomm::queue (${blocks}) compile against ${INCLUDE}")
