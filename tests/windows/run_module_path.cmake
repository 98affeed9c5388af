# What a host gets from the library's module path: the C++ interface's host
# (Initialize) and the C interface's (the scan's status), each beside its DLL
# in a folder of a short path and of one past MAX_PATH (260 characters).
# Arguments: EMULATOR, WORK, CXX_HOST, CXX_DLL, C_HOST, C_DLL, TOPOLOGY.
cmake_policy(VERSION 3.16)
file(REMOVE_RECURSE "${WORK}")
string(REPEAT "m" 120 part)
set(long "${WORK}/${part}/${part}")
string(LENGTH "${long}/vornusbscan.dll" length)
if(length LESS 261)
  message(FATAL_ERROR "the long folder is only ${length} characters with the DLL's name")
endif()
set(failures "")
# folder, host, its DLL, arguments, what it must print
foreach(case
    "short|CXX|^Initialize true, scan 0\n$"
    "long|CXX|^Initialize false, scan 0\n$"
    "short|C|\"status\": 0, \"hubCount\": 2,"
    "long|C|\"status\": 4, \"hubCount\": 2,")
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 where)
  list(GET case 1 kind)
  list(GET case 2 expected)
  if(where STREQUAL "long")
    set(dir "${long}")
  else()
    set(dir "${WORK}/short")
  endif()
  file(MAKE_DIRECTORY "${dir}")
  file(COPY "${${kind}_HOST}" "${${kind}_DLL}" DESTINATION "${dir}")
  get_filename_component(host "${${kind}_HOST}" NAME)
  set(args "")
  if(kind STREQUAL "C")
    set(args "${TOPOLOGY}")
  endif()
  execute_process(COMMAND ${EMULATOR} "${dir}/${host}" ${args} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "${expected}")
    string(APPEND failures "\n  ${kind} host, ${where} path: exit ${rc}, wrote ${out}${err}")
  endif()
  file(REMOVE_RECURSE "${dir}")
endforeach()
if(failures)
  message(FATAL_ERROR "module paths:${failures}")
endif()
message(STATUS "a module path past MAX_PATH: Initialize false and the C interface's status 4, the scans made")
