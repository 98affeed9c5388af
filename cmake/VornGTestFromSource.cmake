# GoogleTest for a cross build: Debian's googletest package ships the
# sources, built here with the cross compiler (the build machine's own
# libgtest cannot link into a Windows program). Defines the same targets as
# find_package(GTest): GTest::gtest and GTest::gtest_main.
set(VORN_GTEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH "GoogleTest sources for cross builds")
if(NOT EXISTS "${VORN_GTEST_SOURCE_DIR}/CMakeLists.txt")
  vorn_missing_package("GoogleTest sources (${VORN_GTEST_SOURCE_DIR})" googletest "the tests" VORN_BUILD_TESTS)
endif()
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory("${VORN_GTEST_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/third_party/googletest" EXCLUDE_FROM_ALL)
add_library(GTest::gtest ALIAS gtest)
add_library(GTest::gtest_main ALIAS gtest_main)
