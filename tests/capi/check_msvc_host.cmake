# msvc_host.c built as an MSVC host is: compiled by clang-cl (the header in
# MSVC's dialect, as C and as C++, every warning an error), linked by lld-link against
# vornusbscan.lib (x86: with /SAFESEH, which every input must allow) and an
# import library of the four kernel32 calls it makes, then run under Wine
# beside the DLL on a topology.
# Arguments: CLANG_CL, LLD_LINK, DLLTOOL, MACHINE (i386 or x86_64), INCLUDE,
# SOURCE, IMPORT_LIBRARY, DLL, WORK, EMULATOR, TOPOLOGY.
cmake_policy(VERSION 3.16)
include("${CMAKE_CURRENT_LIST_DIR}/msvc_support.cmake")
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
if(MACHINE STREQUAL "x86_64")
  set(target x86_64-pc-windows-msvc)
  set(link_machine /machine:x64)
else()
  set(target i686-pc-windows-msvc)
  set(link_machine /machine:x86 /safeseh)
endif()
vorn_msvc_kernel32("${DLLTOOL}" ${MACHINE} "${WORK}")

function(run what)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

run("clang-cl" "${CLANG_CL}" --target=${target} /nologo /c /W4 /WX /Zl /GS- "-I${INCLUDE}" /Fohost.obj -- "${SOURCE}")
# The header as C++ too, as an MSVC C++ host includes it.
run("clang-cl /TP" "${CLANG_CL}" --target=${target} /nologo /c /TP /W4 /WX /Zl /GS- "-I${INCLUDE}" /Fohost-cpp.obj
  -- "${SOURCE}")
run("lld-link" "${LLD_LINK}" /nologo ${link_machine} /subsystem:console /entry:host_main /nodefaultlib
  host.obj "${IMPORT_LIBRARY}" kernel32.lib /out:host.exe)
file(COPY "${DLL}" DESTINATION "${WORK}")
set(ENV{VORN_TOPOLOGY} "${TOPOLOGY}")
run("the host" ${EMULATOR} "${WORK}/host.exe")
if(NOT output MATCHES "${VORN_MSVC_HOST_LINE}")
  message(FATAL_ERROR "the host wrote: ${output}")
endif()
message(STATUS "${MACHINE} host of clang-cl and lld-link: ${output}")
