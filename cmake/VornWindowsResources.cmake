# vorn_windows_resources(TARGET FILE_NAME name TYPE VFT_DLL|VFT_APP
#   DESCRIPTION text [MANIFEST file MANIFEST_ID 1|2]): the version resource
# of a shipped Windows module, and its manifest when it has one (1 for a
# program's, 2 for a DLL's own, ISOLATIONAWARE_MANIFEST_RESOURCE_ID).
function(vorn_windows_resources target)
  cmake_parse_arguments(R "" "FILE_NAME;TYPE;DESCRIPTION;MANIFEST;MANIFEST_ID" "" ${ARGN})
  set(VORN_RC_FILE_NAME "${R_FILE_NAME}")
  set(VORN_RC_FILE_TYPE "${R_TYPE}")
  set(VORN_RC_DESCRIPTION "${R_DESCRIPTION}")
  get_filename_component(VORN_RC_INTERNAL_NAME "${R_FILE_NAME}" NAME_WE)
  set(VORN_RC_MANIFEST "")
  if(R_MANIFEST)
    set(VORN_RC_MANIFEST "${R_MANIFEST_ID} RT_MANIFEST \"${R_MANIFEST}\"")
  endif()
  set(rc "${CMAKE_CURRENT_BINARY_DIR}/${VORN_RC_INTERNAL_NAME}.rc")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/windows/module.rc.in" "${rc}" @ONLY)
  target_sources(${target} PRIVATE "${rc}")
  if(R_MANIFEST)
    set_property(SOURCE "${rc}" APPEND PROPERTY OBJECT_DEPENDS "${R_MANIFEST}")
  endif()
endfunction()
