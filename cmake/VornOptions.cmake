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

# Header-only packages (nlohmann-json) for tools and tests. Cross builds take
# only the package's own folder, never the build machine's include root.
find_path(VORN_NLOHMANN_INCLUDE_DIR nlohmann/json.hpp
  PATHS /usr/include /usr/local/include NO_CMAKE_FIND_ROOT_PATH)
if(VORN_NLOHMANN_INCLUDE_DIR)
  set(VORN_NLOHMANN_STAGE "${CMAKE_BINARY_DIR}/third_party/include")
  file(MAKE_DIRECTORY "${VORN_NLOHMANN_STAGE}")
  if(NOT EXISTS "${VORN_NLOHMANN_STAGE}/nlohmann")
    file(COPY "${VORN_NLOHMANN_INCLUDE_DIR}/nlohmann" DESTINATION "${VORN_NLOHMANN_STAGE}")
  endif()
  add_library(vorn_nlohmann INTERFACE)
  target_include_directories(vorn_nlohmann SYSTEM INTERFACE "${VORN_NLOHMANN_STAGE}")
endif()
