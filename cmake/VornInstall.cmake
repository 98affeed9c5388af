# cmake --install: everything a host or a user needs, so that a consumer
# needs nothing but the installed prefix (layout in README.md).
#
#   Runtime      the shared library (the DLL on Windows), usbscan, the
#                example topologies, usbscan's man page and the documents
#                its help names, the licence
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
  if(TARGET usbscan-net)
    # usbscan runs it for --serve and --mqtt (tools/usbscan/CMakeLists.txt).
    install(TARGETS usbscan-net RUNTIME DESTINATION ${VORN_USBSCAN_NET_DIR} COMPONENT Runtime)
  endif()
  # usbscan --topology reads them: machines to try it on without hardware.
  set(VORN_EXAMPLE_TOPOLOGIES burn-station failures minimal two-controllers)
  list(TRANSFORM VORN_EXAMPLE_TOPOLOGIES REPLACE "(.+)" "${PROJECT_SOURCE_DIR}/examples/\\1.json")
  install(FILES ${VORN_EXAMPLE_TOPOLOGIES}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/VornUsbScanX3/examples COMPONENT Runtime)
endif()

# The licence, and each Debian package's copyright file and changelog in
# its own documentation folder (share/doc/<package>, the package's name);
# the Windows zip has the licence beside its README.
#
# vorn_install_package_docs(COMPONENT PACKAGE): for a component that becomes
# the Debian package PACKAGE. A component added later calls it too.
set(VORN_PACKAGING_DIR "${PROJECT_SOURCE_DIR}/packaging/debian")
# The Maintainer field of the Debian packages and the copyright file's
# contact; a vendor shipping its own build puts its address here.
set(VORN_PACKAGE_MAINTAINER "VornUsbScanX3 maintainers <maintainers@vornusbscanx3.example>"
  CACHE STRING "Maintainer of the packages: Name <address>")
set(VORN_PACKAGE_DOC_OUTPUTS "")  # made at build time, for the target below
if(WIN32)
  install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION . RENAME LICENSE.txt COMPONENT Runtime)
else()
  # Debian's copyright format: the licence text indented, blank lines as " .".
  file(READ "${PROJECT_SOURCE_DIR}/LICENSE" VORN_LICENSE_TEXT)
  string(REGEX REPLACE "^MIT License\n\nCopyright[^\n]*\n\n" "" VORN_LICENSE_TEXT "${VORN_LICENSE_TEXT}")
  string(REGEX REPLACE "\n+$" "" VORN_LICENSE_TEXT "${VORN_LICENSE_TEXT}")
  string(REPLACE "\n\n" "\n.\n" VORN_LICENSE_TEXT "${VORN_LICENSE_TEXT}")
  string(REPLACE "\n" "\n " VORN_LICENSE_TEXT " ${VORN_LICENSE_TEXT}")
  configure_file("${VORN_PACKAGING_DIR}/copyright.in" "${PROJECT_BINARY_DIR}/packaging/copyright" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/LICENSE")

  # The changelog's newest entry must be this version's.
  file(STRINGS "${VORN_PACKAGING_DIR}/changelog" VORN_CHANGELOG_TOP LIMIT_COUNT 1)
  if(NOT VORN_CHANGELOG_TOP MATCHES "^vornusbscanx3 \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "packaging/debian/changelog begins \"${VORN_CHANGELOG_TOP}\": "
      "add an entry for version ${PROJECT_VERSION} on top")
  endif()
  find_program(VORN_GZIP gzip)
  set(VORN_CHANGELOG_GZ "")
  if(VORN_GZIP)
    set(VORN_CHANGELOG_GZ "${PROJECT_BINARY_DIR}/packaging/changelog.gz")
    add_custom_command(OUTPUT "${VORN_CHANGELOG_GZ}"
      COMMAND "${VORN_GZIP}" -9nc "${VORN_PACKAGING_DIR}/changelog" > "${VORN_CHANGELOG_GZ}"
      DEPENDS "${VORN_PACKAGING_DIR}/changelog"
      COMMENT "Compressing the changelog")
    list(APPEND VORN_PACKAGE_DOC_OUTPUTS "${VORN_CHANGELOG_GZ}")
  endif()

  function(vorn_install_package_docs component package)
    install(FILES "${PROJECT_BINARY_DIR}/packaging/copyright" ${VORN_CHANGELOG_GZ}
      DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
  endfunction()
  vorn_install_package_docs(Runtime vornusbscanx3)
  vorn_install_package_docs(Development vornusbscanx3-dev)
  if(VORN_BUILD_CAPI)
    vorn_install_package_docs(Python python3-vornusbscan)
  endif()
  install(FILES "${VORN_PACKAGING_DIR}/lintian-overrides" DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
    RENAME vornusbscanx3 COMPONENT Runtime)
endif()

# usbscan's man page, made from docs/usbscan.1.md by pandoc, and the
# documents its help names; the Windows zip keeps them in docs/, as the help
# writes their names.
if(TARGET usbscan)
  set(VORN_USBSCAN_DOCS usbscan.md usbscan-json.md usbscan.schema.json usbscan-watch.schema.json
    usbscan-station.md usbscan-station.schema.json usbscan-history.md topology.md)
  list(TRANSFORM VORN_USBSCAN_DOCS PREPEND "${PROJECT_SOURCE_DIR}/docs/")
  if(WIN32)
    # With the documents the zip's README.txt names: the C interface and
    # what the library gives on Windows.
    install(FILES ${VORN_USBSCAN_DOCS} "${PROJECT_SOURCE_DIR}/docs/c-interface.md" "${PROJECT_SOURCE_DIR}/docs/windows.md"
      DESTINATION docs COMPONENT Runtime)
  else()
    install(FILES ${VORN_USBSCAN_DOCS} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/vornusbscanx3 COMPONENT Runtime)
    find_program(VORN_PANDOC pandoc)
    if(VORN_PANDOC AND VORN_GZIP)
      set(man "${PROJECT_BINARY_DIR}/packaging/usbscan.1")
      add_custom_command(OUTPUT "${man}.gz"
        COMMAND "${VORN_PANDOC}" --standalone --from markdown-smart --to man
          --metadata "footer=VornUsbScanX3 ${PROJECT_VERSION}" -o "${man}" "${PROJECT_SOURCE_DIR}/docs/usbscan.1.md"
        COMMAND "${VORN_GZIP}" -9nf "${man}"
        DEPENDS "${PROJECT_SOURCE_DIR}/docs/usbscan.1.md"
        COMMENT "Making the man page usbscan(1)")
      list(APPEND VORN_PACKAGE_DOC_OUTPUTS "${man}.gz")
      install(FILES "${man}.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Runtime)
    else()
      message(STATUS "pandoc or gzip not found (apt-get install pandoc): usbscan is installed without its man page")
    endif()
  endif()
endif()
if(VORN_PACKAGE_DOC_OUTPUTS)
  add_custom_target(vorn_package_docs DEPENDS ${VORN_PACKAGE_DOC_OUTPUTS})
  # Made with the library, so that an install has them whichever targets
  # were built.
  add_dependencies(VornUsbScanX3 vorn_package_docs)
endif()
