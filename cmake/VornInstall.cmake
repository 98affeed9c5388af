# cmake --install: the header, the library, a CMake package and (outside
# Windows) a pkg-config file.
include(CMakePackageConfigHelpers)

install(TARGETS VornUsbScanX3 EXPORT VornUsbScanX3Targets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES "${PROJECT_SOURCE_DIR}/include/VornUsbScanX3.h" DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT VornUsbScanX3Targets
  NAMESPACE VornUsbScanX3::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/VornUsbScanX3)

configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/VornUsbScanX3Config.cmake.in"
  "${PROJECT_BINARY_DIR}/VornUsbScanX3Config.cmake"
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/VornUsbScanX3)
write_basic_package_version_file("${PROJECT_BINARY_DIR}/VornUsbScanX3ConfigVersion.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES
  "${PROJECT_BINARY_DIR}/VornUsbScanX3Config.cmake"
  "${PROJECT_BINARY_DIR}/VornUsbScanX3ConfigVersion.cmake"
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/VornUsbScanX3)

if(NOT WIN32)
  # Relative to the .pc file, so the package works wherever --prefix puts it.
  file(RELATIVE_PATH VORN_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/VornUsbScanX3.pc.in" "${PROJECT_BINARY_DIR}/VornUsbScanX3.pc" @ONLY)
  install(FILES "${PROJECT_BINARY_DIR}/VornUsbScanX3.pc" DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()
