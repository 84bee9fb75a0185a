# Writes OUTPUT, a C++ source that holds the page's files as strings: HTML (one file), STYLE (one
# file) and SCRIPTS (a list, joined in its order), each as raw string pieces of at most 8000
# bytes. The files must be ASCII, so that a piece never cuts a character in two.
# Usage: cmake -DOUTPUT=... -DHTML=... -DSTYLE=... -DSCRIPTS="a.js;b.js" -P embed.cmake

function(pieces name files out)
  set(text "")
  foreach(file IN LISTS files)
    file(READ "${file}" content)
    if(NOT content MATCHES "^[\t\n -~]*$")
      message(FATAL_ERROR "${file}: only printable ASCII, tabs and newlines can be built into timeline")
    endif()
    if(content MATCHES "\\)page\"")
      message(FATAL_ERROR "${file}: holds )page\", which would end its raw string")
    endif()
    string(APPEND text "${content}")
  endforeach()
  set(result "extern const char *const ${name}[];\nconst char *const ${name}[] = {\n")
  string(LENGTH "${text}" length)
  set(at 0)
  while(at LESS length)
    string(SUBSTRING "${text}" ${at} 8000 piece)
    string(APPEND result "R\"page(${piece})page\",\n")
    math(EXPR at "${at} + 8000")
  endwhile()
  string(APPEND result "nullptr};\n\n")
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

pieces(page_html "${HTML}" html)
pieces(page_style "${STYLE}" style)
pieces(page_script "${SCRIPTS}" script)
file(WRITE "${OUTPUT}.new" "// Written by timeline/page/embed.cmake from the page's files; do not edit.\n\n${html}${style}${script}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
