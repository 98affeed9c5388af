# What a host of MSVC's toolchain needs here beyond clang-cl and lld-link:
# no Windows SDK is installed, so msvc_host.c calls four kernel32 functions
# through an import library made from their names.

# vorn_msvc_kernel32(dlltool machine dir): dir/kernel32.lib for machine
# (i386 or x86_64); x86 names carry __stdcall's decoration.
function(vorn_msvc_kernel32 dlltool machine dir)
  if(machine STREQUAL "x86_64")
    set(names "ExitProcess\nGetStdHandle\nWriteFile\nGetEnvironmentVariableA\n")
    set(dll_machine i386:x86-64)
  else()
    set(names "ExitProcess@4\nGetStdHandle@4\nWriteFile@20\nGetEnvironmentVariableA@12\n")
    set(dll_machine i386)
  endif()
  file(WRITE "${dir}/kernel32.def" "LIBRARY kernel32.dll\nEXPORTS\n${names}")
  execute_process(COMMAND "${dlltool}" -m ${dll_machine} -k -d "${dir}/kernel32.def" -l "${dir}/kernel32.lib"
    RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "llvm-dlltool failed (${rc}): ${err}")
  endif()
endfunction()

# The line msvc_host.c writes for examples/burn-station.json.
set(VORN_MSVC_HOST_LINE "^vornusbscan [0-9.]+: status 0, 2 hubs, 2 burning-mode devices, the first at [^\n]+/P0/P2/P0\n$")
