# cmake --install: everything a host or a user needs, so that a consumer
# needs nothing but the installed prefix (layout in README.md).
#
#   Runtime      the shared library (the DLL on Windows), usbscan, the
#                example topologies
#   Development  the headers, the link library, the CMake package (with the
#                MinGW toolchain file in Windows builds), the pkg-config file
#
# The components become the two Debian packages (VornPackage.cmake); the
# Windows zip holds both.
include(CMakePackageConfigHelpers)

set(VORN_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/VornUsbScanX3)

install(TARGETS VornUsbScanX3 EXPORT VornUsbScanX3Targets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
install(FILES
  "${PROJECT_SOURCE_DIR}/include/VornUsbScanX3.h"
  "${PROJECT_SOURCE_DIR}/include/VornUsbScanX3Log.h"
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)
install(EXPORT VornUsbScanX3Targets
  NAMESPACE VornUsbScanX3::
  DESTINATION ${VORN_CMAKE_PACKAGE_DIR} COMPONENT Development)

configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/VornUsbScanX3Config.cmake.in"
  "${PROJECT_BINARY_DIR}/VornUsbScanX3Config.cmake"
  INSTALL_DESTINATION ${VORN_CMAKE_PACKAGE_DIR})
write_basic_package_version_file("${PROJECT_BINARY_DIR}/VornUsbScanX3ConfigVersion.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES
  "${PROJECT_BINARY_DIR}/VornUsbScanX3Config.cmake"
  "${PROJECT_BINARY_DIR}/VornUsbScanX3ConfigVersion.cmake"
  DESTINATION ${VORN_CMAKE_PACKAGE_DIR} COMPONENT Development)

if(WIN32)
  # A host must be built with the compiler that built the DLL; the toolchain
  # file beside the package names it, and finds the package in its prefix.
  install(FILES "${PROJECT_SOURCE_DIR}/cmake/i686-w64-mingw32.cmake"
    DESTINATION ${VORN_CMAKE_PACKAGE_DIR} COMPONENT Development)
  configure_file("${PROJECT_SOURCE_DIR}/cmake/windows/README.txt.in" "${PROJECT_BINARY_DIR}/README.txt" @ONLY)
  install(FILES "${PROJECT_BINARY_DIR}/README.txt" DESTINATION . COMPONENT Development)
else()
  # Relative to the .pc file, so the package works wherever --prefix puts it.
  file(RELATIVE_PATH VORN_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/VornUsbScanX3.pc.in" "${PROJECT_BINARY_DIR}/VornUsbScanX3.pc" @ONLY)
  install(FILES "${PROJECT_BINARY_DIR}/VornUsbScanX3.pc"
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT Development)
endif()

if(TARGET usbscan)
  install(TARGETS usbscan RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
  # usbscan --topology reads them: machines to try it on without hardware.
  set(VORN_EXAMPLE_TOPOLOGIES burn-station failures minimal two-controllers)
  list(TRANSFORM VORN_EXAMPLE_TOPOLOGIES REPLACE "(.+)" "${PROJECT_SOURCE_DIR}/examples/\\1.json")
  install(FILES ${VORN_EXAMPLE_TOPOLOGIES}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/VornUsbScanX3/examples COMPONENT Runtime)
endif()
