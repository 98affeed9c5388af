# Warnings and sanitizers shared by every target of the project.
add_library(vorn_options INTERFACE)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(vorn_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wno-unused-parameter)
endif()
# Every CI build turns warnings into errors (scripts/lib.sh and the stages
# pass -DVORN_WERROR=ON); a plain build only shows them.
option(VORN_WERROR "Treat the compiler's warnings as errors" OFF)
if(VORN_WERROR AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(vorn_options INTERFACE -Werror)
endif()
if(VORN_FUZZ)
  # Coverage for libFuzzer in every object, and the sanitizers that turn a
  # bad read or write into a finding.
  target_compile_options(vorn_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                         -fno-sanitize-recover=all)
  target_link_options(vorn_options INTERFACE -fsanitize=address,undefined)
elseif(VORN_SANITIZE)
  target_compile_options(vorn_options INTERFACE -fsanitize=${VORN_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(vorn_options INTERFACE -fsanitize=${VORN_SANITIZE})
endif()

# The hardening every shipped build carries, as Debian's dpkg-buildflags give
# it: a stack protector, fortified libc calls (where the optimiser can see
# the sizes), read-only relocations bound at load; for the DLL and
# usbscan.exe MinGW's stack protector (its libssp linked in statically, like
# the rest of the run-time), address randomisation and no executable data.
# Not in sanitizer and fuzzing builds: their instrumentation watches the
# calls that fortified wrappers would take out of its sight.
option(VORN_HARDENING "Build with stack protector, _FORTIFY_SOURCE and full RELRO" ON)
if(VORN_HARDENING AND NOT VORN_SANITIZE AND NOT VORN_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  set(vorn_optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
  target_compile_options(vorn_options INTERFACE -fstack-protector-strong -Wformat -Werror=format-security
    "$<${vorn_optimised}:-U_FORTIFY_SOURCE>" "$<${vorn_optimised}:-D_FORTIFY_SOURCE=2>")
  if(WIN32)
    target_link_options(vorn_options INTERFACE -fstack-protector-strong LINKER:--dynamicbase LINKER:--nxcompat)
  else()
    target_link_options(vorn_options INTERFACE LINKER:-z,relro LINKER:-z,now)
  endif()
endif()
