# The Debian packages as a user gets them: cpack builds them from the build
# folder, dpkg -x unpacks them into a fresh root (no root rights needed,
# nothing of the machine changed), and there the installed usbscan runs and
# the README's host is built with CMake and with pkg-config and run.
# Arguments: BUILD_DIR, WORK_DIR, README, GENERATOR, CXX, VERSION, UDEV (usbscan
# loads libudev).
include("${CMAKE_CURRENT_LIST_DIR}/package_common.cmake")
file(REMOVE_RECURSE "${WORK_DIR}")
set(root "${WORK_DIR}/root")
file(MAKE_DIRECTORY "${root}")

vorn_run("${CMAKE_CPACK_COMMAND}" -G DEB -B "${WORK_DIR}/deb" --config "${BUILD_DIR}/CPackConfig.cmake")
file(GLOB runtime "${WORK_DIR}/deb/VornUsbScanX3_${VERSION}_*.deb")
file(GLOB dev "${WORK_DIR}/deb/VornUsbScanX3-dev_${VERSION}_*.deb")
file(GLOB python "${WORK_DIR}/deb/python3-vornusbscan_${VERSION}_*.deb")
if(NOT runtime OR NOT dev OR NOT python)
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
# libudev, which usbscan loads when it needs it, recommended.
if(UDEV)
  vorn_run(dpkg-deb -f "${runtime}" Recommends)
  if(NOT last_output MATCHES "libudev1 \\(>= 196\\)")
    message(FATAL_ERROR "runtime package recommends:\n${last_output}")
  endif()
endif()
vorn_run(dpkg-deb -f "${dev}" Package Depends)
if(NOT last_output MATCHES "Package: vornusbscanx3-dev\n" OR NOT last_output MATCHES "vornusbscanx3 \\(= ${VERSION}\\)")
  message(FATAL_ERROR "development package control:\n${last_output}")
endif()

vorn_run(dpkg-deb -f "${python}" Package Depends)
if(NOT last_output MATCHES "Package: python3-vornusbscan\n" OR NOT last_output MATCHES "vornusbscanx3 \\(= ${VERSION}\\)"
   OR NOT last_output MATCHES "python3")
  message(FATAL_ERROR "Python package control:\n${last_output}")
endif()

foreach(deb "${runtime}" "${dev}" "${python}")
  vorn_run(dpkg-deb -x "${deb}" "${root}")
endforeach()
vorn_expect_files("${root}/usr"
  bin/usbscan
  include/VornUsbScanX3.h
  include/VornUsbScanX3Log.h
  share/VornUsbScanX3/examples/burn-station.json
  share/doc/vornusbscanx3/copyright
  share/doc/vornusbscanx3/changelog.gz
  share/doc/vornusbscanx3/usbscan.md
  share/doc/vornusbscanx3-dev/copyright
  include/vornusbscan.h
  lib/python3/dist-packages/vornusbscan/__init__.py
  share/VornUsbScanX3/bindings/dotnet/VornUsbScan.cs)
# The man page where the build could make it (pandoc).
if(EXISTS "${BUILD_DIR}/packaging/usbscan.1.gz")
  vorn_expect_files("${root}/usr" share/man/man1/usbscan.1.gz)
endif()
file(GLOB_RECURSE capi "${root}/usr/lib/libvornusbscan.so.1" "${root}/usr/lib/vornusbscan.pc")
list(LENGTH capi capi_count)
if(NOT capi_count EQUAL 2)
  message(FATAL_ERROR "the C interface library or its pkg-config file is missing: ${capi}")
endif()
file(GLOB_RECURSE config "${root}/usr/*/VornUsbScanX3Config.cmake")
if(NOT config)
  message(FATAL_ERROR "no CMake package below ${root}/usr")
endif()

vorn_run("${root}/usr/bin/usbscan" --version)
if(NOT last_output MATCHES "${VERSION}")
  message(FATAL_ERROR "usbscan --version: ${last_output}")
endif()
vorn_run("${root}/usr/bin/usbscan" --topology "${root}/usr/share/VornUsbScanX3/examples/burn-station.json" --json)
string(JSON members ERROR_VARIABLE json_error LENGTH "${last_output}")
if(json_error)
  message(FATAL_ERROR "usbscan --json gave no JSON (${json_error}):\n${last_output}")
endif()
vorn_expect_net_handoff("${root}/usr" "${WORK_DIR}")
message(STATUS "installed usbscan: passed")

vorn_native_readme_host("${README}" "${WORK_DIR}" "${GENERATOR}" "${CXX}" "${root}/usr")
