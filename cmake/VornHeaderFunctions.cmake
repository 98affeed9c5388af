# vorn_header_functions(header var): the functions the C interface's header
# declares, sorted; fails when it finds fewer than there are.
function(vorn_header_functions header var)
  # A function added to the header reaches what is made from it.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${header}")
  file(STRINGS "${header}" declarations REGEX "VORNUSB_CALL vornusb_[a-z0-9_]+\\(")
  set(names "")
  foreach(line IN LISTS declarations)
    string(REGEX MATCH "vornusb_[a-z0-9_]+\\(" name "${line}")
    string(REPLACE "(" "" name "${name}")
    list(APPEND names "${name}")
  endforeach()
  list(SORT names)
  list(LENGTH names count)
  if(count LESS 20)
    message(FATAL_ERROR "${header}: only ${count} functions found: ${names}")
  endif()
  set(${var} "${names}" PARENT_SCOPE)
endfunction()
