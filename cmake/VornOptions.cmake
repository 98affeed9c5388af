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
