# The Windows DLL: its file name, its resources (the manifest asking for the
# administrator execution level, the version) and its exports.
#
# Only the classes the public header marks VORNUSBSCANX3_API are exported
# (with their special members, vtables and type information). The linker
# exports everything only when nothing is marked, which never happens here;
# --exclude-all-symbols says so outright, should a marked class ever go.
enable_language(RC)

set_target_properties(VornUsbScanX3 PROPERTIES
  PREFIX ""
  OUTPUT_NAME VornUsbScanX3
  IMPORT_PREFIX "lib"
  IMPORT_SUFFIX ".dll.a")

include(VornWindowsResources)
vorn_windows_resources(VornUsbScanX3 FILE_NAME VornUsbScanX3.dll TYPE VFT_DLL
  DESCRIPTION "${PROJECT_DESCRIPTION}"
  MANIFEST "${PROJECT_SOURCE_DIR}/cmake/windows/VornUsbScanX3.manifest" MANIFEST_ID 2)

if(MINGW)
  target_link_options(VornUsbScanX3 PRIVATE -Wl,--exclude-all-symbols)
  # SetupAPI is not among the libraries linked by default.
  target_link_libraries(VornUsbScanX3 PRIVATE setupapi)
endif()
