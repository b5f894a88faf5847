# Writes a page with every line <!--#include NAME--> replaced by the file NAME of the folder
# PARTS (its text without the last newline). A name that is not there stops the build.
# Usage: cmake -DINPUT=page.html -DPARTS=folder -DOUTPUT=assembled.html -P assemble_page.cmake
file(READ "${INPUT}" page)
string(REGEX MATCHALL "<!--#include [A-Za-z0-9_.-]+-->" includes "${page}")
list(REMOVE_DUPLICATES includes)
foreach(include IN LISTS includes)
  string(REGEX REPLACE "<!--#include ([A-Za-z0-9_.-]+)-->" "\\1" name "${include}")
  if(NOT EXISTS "${PARTS}/${name}")
    message(FATAL_ERROR "${INPUT}: no page part ${PARTS}/${name}")
  endif()
  file(READ "${PARTS}/${name}" part)
  string(REGEX REPLACE "\n$" "" part "${part}")
  string(REPLACE "${include}" "${part}" page "${page}")
endforeach()
file(WRITE "${OUTPUT}.tmp" "${page}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
