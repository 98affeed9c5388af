# The C interface's shared library on Linux: its dynamic symbol table
# defines exactly the functions its header declares (nothing C++, none of
# the static parts inside), under its soname.
# Arguments: NM, READELF, LIBRARY, HEADER.
cmake_policy(VERSION 3.16)
include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/VornHeaderFunctions.cmake")
vorn_header_functions("${HEADER}" expected)
execute_process(COMMAND "${NM}" -D --defined-only "${LIBRARY}" OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} -D ${LIBRARY} failed (${rc})")
endif()
string(REGEX MATCHALL "[0-9a-f]+ [A-Za-z] [^\n]+" entries "${symbols}")
set(defined "")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "^[0-9a-f]+ ([A-Za-z]) ([^@]+).*$" "\\1 \\2" entry "${entry}")
  # The version node itself is an absolute symbol of no code.
  if(NOT entry MATCHES "^A ")
    string(REGEX REPLACE "^. " "" name "${entry}")
    list(APPEND defined "${name}")
  endif()
endforeach()
list(SORT defined)
if(NOT defined STREQUAL expected)
  message(FATAL_ERROR "${LIBRARY} defines other symbols than the header's functions:\n"
    "  got:      ${defined}\n  expected: ${expected}")
endif()
execute_process(COMMAND "${READELF}" -d "${LIBRARY}" OUTPUT_VARIABLE dynamic)
if(NOT dynamic MATCHES "\\(SONAME\\)[^\n]*\\[libvornusbscan\\.so\\.1\\]")
  message(FATAL_ERROR "${LIBRARY}: soname is not libvornusbscan.so.1:\n${dynamic}")
endif()
list(LENGTH expected count)
message(STATUS "${LIBRARY}: exactly the header's ${count} C functions, soname libvornusbscan.so.1")
