# CPack: the Debian packages of a Linux build and the zip of a Windows
# build, from the install rules (VornInstall.cmake). In the build folder:
#
#   cpack -G DEB   VornUsbScanX3_<version>_<arch>.deb      library, usbscan,
#                  VornUsbScanX3-dev_<version>_<arch>.deb  examples; headers,
#                                                          CMake, pkg-config
#   cpack -G ZIP   VornUsbScanX3-<version>-win32.zip       everything
set(CPACK_PACKAGE_NAME VornUsbScanX3)
set(CPACK_PACKAGE_VENDOR "VornUsbScanX3")
# VORN_PACKAGE_MAINTAINER: VornInstall.cmake.
set(CPACK_PACKAGE_CONTACT "${VORN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CHECKSUM SHA256)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "VornUsbScanX3-${PROJECT_VERSION}-win32")
else()
  set(CPACK_GENERATOR DEB)
endif()

# Debian: one package per component, dependencies from dpkg-shlibdeps, the
# -dev package on the exact version of its library. Both share the summary
# line; a description holds only what tells them apart.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Runtime Development)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS Runtime)
if(VORN_BUILD_CAPI)
  # The Python package on the C interface: a package of its own, so that
  # the library does not depend on Python.
  list(APPEND CPACK_COMPONENTS_ALL Python)
  set(CPACK_COMPONENT_PYTHON_DEPENDS Runtime)
endif()
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME vornusbscanx3)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "The shared library libVornUsbScanX3 surveys the machine's USB topology
through sysfs and finds the devices attached in burning mode; usbscan shows
the tree, waits for devices and writes JSON. libvornusbscan is the same
library behind a C interface, for hosts in any language. Example
topologies are in /usr/share/VornUsbScanX3/examples.")
# The library's linker cache comes from dpkg's ldconfig trigger; given
# scripts of its own, CPack writes none that call ldconfig.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  "${PROJECT_SOURCE_DIR}/packaging/debian/triggers"
  "${PROJECT_SOURCE_DIR}/packaging/debian/postinst"
  "${PROJECT_SOURCE_DIR}/packaging/debian/postrm")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# usbscan loads libudev only when a watch or a device without a name of its
# own asks for it (dlopen), so dpkg-shlibdeps does not see it. Without it
# usbscan still scans and hears the kernel's own device events, and names
# only what devices report: a recommendation, not a dependency. 196 brought
# udev_hwdb_*, the newest of the functions it loads.
if(VORN_HAVE_UDEV_SOURCE)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "libudev1 (>= 196)")
endif()
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME vornusbscanx3-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
  "Development files of libVornUsbScanX3: the public header, the log line
formatter, the CMake package (find_package(VornUsbScanX3)) and the
pkg-config file VornUsbScanX3.")
find_program(VORN_DPKG dpkg)
set(VORN_DEB_ARCH amd64)
if(VORN_DPKG)
  execute_process(COMMAND "${VORN_DPKG}" --print-architecture
    OUTPUT_VARIABLE VORN_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${VORN_DEB_ARCH}")
set(CPACK_DEBIAN_RUNTIME_FILE_NAME "VornUsbScanX3_${PROJECT_VERSION}_${VORN_DEB_ARCH}.deb")
set(CPACK_DEBIAN_DEVELOPMENT_FILE_NAME "VornUsbScanX3-dev_${PROJECT_VERSION}_${VORN_DEB_ARCH}.deb")
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-vornusbscan)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS python3)
set(CPACK_DEBIAN_PYTHON_DESCRIPTION
  "The Python package vornusbscan (standard library only) on the C interface
library libvornusbscan: vornusbscan.scan() gives the tree, the burning-mode
devices and their port keys.")
set(CPACK_DEBIAN_PYTHON_FILE_NAME "python3-vornusbscan_${PROJECT_VERSION}_${VORN_DEB_ARCH}.deb")

include(CPack)
