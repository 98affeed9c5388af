# The Debian packages as a user gets them: cpack builds them from the build
# folder, dpkg -x unpacks them into a fresh root (no root rights needed,
# nothing of the machine changed), and there the installed usbscan runs and
# the README's host is built with CMake and with pkg-config and run.
# Arguments: BUILD_DIR, WORK_DIR, README, GENERATOR, CXX, VERSION.
include("${CMAKE_CURRENT_LIST_DIR}/package_common.cmake")
file(REMOVE_RECURSE "${WORK_DIR}")
set(root "${WORK_DIR}/root")
file(MAKE_DIRECTORY "${root}")

vorn_run("${CMAKE_CPACK_COMMAND}" -G DEB -B "${WORK_DIR}/deb" --config "${BUILD_DIR}/CPackConfig.cmake")
file(GLOB runtime "${WORK_DIR}/deb/VornUsbScanX3_${VERSION}_*.deb")
file(GLOB dev "${WORK_DIR}/deb/VornUsbScanX3-dev_${VERSION}_*.deb")
if(NOT runtime OR NOT dev)
  file(GLOB made "${WORK_DIR}/deb/*")
  message(FATAL_ERROR "cpack made ${made}")
endif()

# Dependencies as dpkg-shlibdeps found them, and the -dev package on its own
# library's version.
vorn_run(dpkg-deb -f "${runtime}" Package Depends)
if(NOT last_output MATCHES "Package: vornusbscanx3\n" OR NOT last_output MATCHES "libc6 \\(>= [0-9.]+\\)"
   OR NOT last_output MATCHES "libstdc\\+\\+6 \\(>= [0-9.]+\\)")
  message(FATAL_ERROR "runtime package control:\n${last_output}")
endif()
vorn_run(dpkg-deb -f "${dev}" Package Depends)
if(NOT last_output MATCHES "Package: vornusbscanx3-dev\n" OR NOT last_output MATCHES "vornusbscanx3 \\(= ${VERSION}\\)")
  message(FATAL_ERROR "development package control:\n${last_output}")
endif()

foreach(deb "${runtime}" "${dev}")
  vorn_run(dpkg-deb -x "${deb}" "${root}")
endforeach()
vorn_expect_files("${root}/usr"
  bin/usbscan
  include/VornUsbScanX3.h
  include/VornUsbScanX3Log.h
  share/VornUsbScanX3/examples/burn-station.json)
file(GLOB_RECURSE config "${root}/usr/*/VornUsbScanX3Config.cmake")
file(GLOB_RECURSE pc "${root}/usr/*/VornUsbScanX3.pc")
file(GLOB_RECURSE solib "${root}/usr/*/libVornUsbScanX3.so.*.*.*")
if(NOT config OR NOT pc OR NOT solib)
  message(FATAL_ERROR "CMake package, pkg-config file or library missing below ${root}/usr")
endif()
get_filename_component(lib_dir "${solib}" DIRECTORY)
get_filename_component(pc_dir "${pc}" DIRECTORY)

vorn_run("${root}/usr/bin/usbscan" --version)
if(NOT last_output MATCHES "${VERSION}")
  message(FATAL_ERROR "usbscan --version: ${last_output}")
endif()
vorn_run("${root}/usr/bin/usbscan" --topology "${root}/usr/share/VornUsbScanX3/examples/burn-station.json" --json)
string(JSON members ERROR_VARIABLE json_error LENGTH "${last_output}")
if(json_error)
  message(FATAL_ERROR "usbscan --json gave no JSON (${json_error}):\n${last_output}")
endif()
message(STATUS "installed usbscan: passed")

vorn_readme_host("${README}" "${WORK_DIR}/readme-host")
vorn_run("${CMAKE_COMMAND}" -S "${WORK_DIR}/readme-host" -B "${WORK_DIR}/cmake-host" -G "${GENERATOR}"
  "-DCMAKE_CXX_COMPILER=${CXX}" "-DCMAKE_PREFIX_PATH=${root}/usr")
vorn_run("${CMAKE_COMMAND}" --build "${WORK_DIR}/cmake-host")
set(ENV{LD_LIBRARY_PATH} "${lib_dir}")
vorn_run("${WORK_DIR}/cmake-host/host")
vorn_expect_scan_log("${last_output}")
message(STATUS "README host with CMake:\n${last_output}")

set(ENV{PKG_CONFIG_PATH} "${pc_dir}")
vorn_run(pkg-config --cflags --libs VornUsbScanX3)
string(STRIP "${last_output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
vorn_run("${CXX}" -std=c++17 "${WORK_DIR}/readme-host/host.cpp" ${flags} -o "${WORK_DIR}/pc-host")
vorn_run("${WORK_DIR}/pc-host")
vorn_expect_scan_log("${last_output}")
message(STATUS "README host with pkg-config: passed")
