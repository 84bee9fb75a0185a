# Checks that the analysis and the trace (the library TRACE) need nothing from the drawing (the
# library RENDER): no symbol that TRACE leaves undefined is one that RENDER defines, and none is
# libxml2's. Run as: cmake -DNM=<nm> -DTRACE=<libtimeline_trace.a> -DRENDER=<libtimeline_render.a>
#   -P check_layers.cmake
# The names of `library`'s symbols that nm lists with `options`, of a type in `types` (nm's letters).
function(symbols library options types out)
  execute_process(COMMAND ${NM} ${options} ${library} RESULT_VARIABLE status OUTPUT_VARIABLE listing
                  ERROR_VARIABLE error)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} ${options} ${library}: ${status}\n${error}")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${listing}")
  set(names "")
  foreach(line IN LISTS lines)
    # "file.o:" headers and blank lines have no symbol; the name is the last field.
    if(line MATCHES "^ *([0-9a-fA-F]+ +)?([A-Za-z]) +([^ ]+)$")
      set(type "${CMAKE_MATCH_2}")
      set(name "${CMAKE_MATCH_3}")
      if(type MATCHES "^[${types}]$")
        list(APPEND names "${name}")
      endif()
    endif()
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

symbols(${TRACE} "--undefined-only" "Uw" needed)
# Code or data that the drawing alone defines; not the weak copies of inline functions and templates
# that any library may hold.
symbols(${RENDER} "--defined-only;--extern-only" "TDBRSG" drawn)
list(LENGTH needed count)
if(count EQUAL 0)
  message(FATAL_ERROR "${TRACE} needs no symbol at all: the check read nothing")
endif()
# One variable a defined name: a list search for each needed name would take minutes.
foreach(name IN LISTS drawn)
  set("drawn:${name}" 1)
endforeach()
set(wrong "")
foreach(name IN LISTS needed)
  if(name MATCHES "^xml" OR DEFINED "drawn:${name}")
    string(APPEND wrong "\n  ${name}")
  endif()
endforeach()
if(wrong)
  message(FATAL_ERROR "${TRACE} uses the drawing's symbols:${wrong}")
endif()
message(STATUS "${count} symbols that ${TRACE} needs, none of the drawing's")
