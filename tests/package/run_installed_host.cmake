# The README's host against installed packages: below PREFIX (a root the
# .deb files were unpacked into, PREFIX=ROOT/usr), found through the prefix
# by CMake and pkg-config; or, without PREFIX, the library installed on
# this machine, found by both on their own.
# Arguments: README, WORK_DIR, GENERATOR, CXX, optional PREFIX.
include("${CMAKE_CURRENT_LIST_DIR}/package_common.cmake")
file(REMOVE_RECURSE "${WORK_DIR}")
if(NOT DEFINED PREFIX)
  set(PREFIX "")
endif()
vorn_native_readme_host("${README}" "${WORK_DIR}" "${GENERATOR}" "${CXX}" "${PREFIX}")
