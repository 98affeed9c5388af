# Warnings and sanitizers shared by every target of the project.
add_library(vorn_options INTERFACE)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(vorn_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wno-unused-parameter)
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
