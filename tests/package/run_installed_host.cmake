# The README's host against the library installed on this machine (the
# .deb installed with apt): found by CMake and pkg-config on their own.
# Arguments: README, WORK_DIR, GENERATOR, CXX.
include("${CMAKE_CURRENT_LIST_DIR}/package_common.cmake")
file(REMOVE_RECURSE "${WORK_DIR}")
vorn_native_readme_host("${README}" "${WORK_DIR}" "${GENERATOR}" "${CXX}" "")
