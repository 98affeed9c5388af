# The C interface DLL as a Windows host of any compiler relies on it: an x86
# (32-bit) or x86-64 DLL, as built, named vornusbscan.dll, that exports
# exactly the functions its header declares, by their plain C names
# (nothing C++, no decoration), and imports only system DLLs (the
# compiler's run-time is linked in). Arguments: OBJDUMP, DLL, HEADER,
# MACHINE (i386 or x86_64).
cmake_policy(VERSION 3.16)
include("${CMAKE_CURRENT_LIST_DIR}/../support/pe_headers.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/VornHeaderFunctions.cmake")
vorn_pe_headers("${OBJDUMP}" "${DLL}" headers)
if(MACHINE STREQUAL "x86_64")
  set(FORMAT pei-x86-64)
else()
  set(FORMAT pei-i386)
endif()
set(failures "")
if(NOT headers MATCHES "file format ${FORMAT}" OR NOT headers MATCHES "\n[\t ]+DLL\n")
  string(APPEND failures "\n  not a ${FORMAT} DLL")
endif()
if(NOT headers MATCHES "Name[\t ]+[0-9a-f]+ vornusbscan\\.dll\n")
  string(APPEND failures "\n  the export table does not name vornusbscan.dll")
endif()

vorn_header_functions("${HEADER}" expected)
list(LENGTH expected count)
vorn_pe_exports("${headers}" exported)
if(NOT exported STREQUAL expected)
  string(APPEND failures "\n  exports differ from the header's functions:\n    got:      ${exported}\n    expected: ${expected}")
endif()

# The system's own DLLs only (advapi32.dll: where a stack protector's guard
# takes its random start; user32.dll: a watch's device notifications).
vorn_pe_imports("${headers}" dlls)
set(system advapi32.dll kernel32.dll msvcrt.dll setupapi.dll user32.dll)
set(others ${dlls})
list(REMOVE_ITEM others ${system})
if(others OR NOT "kernel32.dll" IN_LIST dlls)
  string(APPEND failures "\n  imports other DLLs than the system's: ${dlls}")
endif()
if(failures)
  message(FATAL_ERROR "${DLL}:${failures}")
endif()
message(STATUS "${DLL}: ${FORMAT}, exactly the header's ${count} C functions exported, system imports only")
