# msvc_host.c built as an MSVC host is: compiled by clang-cl (the header in
# MSVC's dialect, every warning an error), linked by lld-link against
# vornusbscan.lib (x86: with /SAFESEH, which every input must allow) and an
# import library of the four kernel32 calls it makes, then run under Wine
# beside the DLL on a topology.
# Arguments: CLANG_CL, LLD_LINK, DLLTOOL, MACHINE (i386 or x86_64), INCLUDE,
# SOURCE, IMPORT_LIBRARY, DLL, WORK, EMULATOR, TOPOLOGY.
cmake_policy(VERSION 3.16)
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
if(MACHINE STREQUAL "x86_64")
  set(target x86_64-pc-windows-msvc)
  set(link_machine /machine:x64)
  set(dll_machine i386:x86-64)
  set(kernel32 "ExitProcess\nGetStdHandle\nWriteFile\nGetEnvironmentVariableA\n")
else()
  set(target i686-pc-windows-msvc)
  set(link_machine /machine:x86 /safeseh)
  set(dll_machine i386)
  set(kernel32 "ExitProcess@4\nGetStdHandle@4\nWriteFile@20\nGetEnvironmentVariableA@12\n")
endif()
file(WRITE "${WORK}/kernel32.def" "LIBRARY kernel32.dll\nEXPORTS\n${kernel32}")

function(run what)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

run("llvm-dlltool" "${DLLTOOL}" -m ${dll_machine} -k -d kernel32.def -l kernel32.lib)
run("clang-cl" "${CLANG_CL}" --target=${target} /nologo /c /W4 /WX /Zl /GS- "-I${INCLUDE}" /Fohost.obj -- "${SOURCE}")
run("lld-link" "${LLD_LINK}" /nologo ${link_machine} /subsystem:console /entry:host_main /nodefaultlib
  host.obj "${IMPORT_LIBRARY}" kernel32.lib /out:host.exe)
file(COPY "${DLL}" DESTINATION "${WORK}")
set(ENV{VORN_TOPOLOGY} "${TOPOLOGY}")
run("the host" ${EMULATOR} "${WORK}/host.exe")
if(NOT output MATCHES "^vornusbscan [0-9.]+: status 0, 2 hubs, 2 burning-mode devices, the first at [^\n]+/P0/P2/P0\n$")
  message(FATAL_ERROR "the host wrote: ${output}")
endif()
message(STATUS "${MACHINE} host of clang-cl and lld-link: ${output}")
