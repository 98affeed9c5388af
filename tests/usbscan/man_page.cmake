# The man page (docs/usbscan.1.md) and usbscan --help name the same long
# options: an option added to the table in options.cpp needs its paragraph
# in the man page too, and one removed leaves none behind.
# Arguments: USBSCAN, MAN_SOURCE.
cmake_policy(SET CMP0057 NEW)
execute_process(COMMAND "${USBSCAN}" --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "usbscan --help exited with ${rc}")
endif()
file(READ "${MAN_SOURCE}" man)

# The long options in the lines of text that match pattern: as the help's
# table starts its lines with them, and as the man page titles their
# paragraphs (**--name**, **-n**, **--name**).
function(long_options var pattern text)
  string(REGEX MATCHALL "${pattern}" lines "${text}")
  set(options "")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "--[a-z][a-z-]*" option "${line}")
    list(APPEND options "${option}")
  endforeach()
  set(${var} "${options}" PARENT_SCOPE)
endfunction()
long_options(help_options "\n  (    |-[a-zA-Z], )--[a-z][a-z-]*" "${help}")
long_options(man_options "\n(\\*\\*-[a-zA-Z]\\*\\*, )?\\*\\*--[a-z][a-z-]*\\*\\*" "${man}")
list(LENGTH help_options count)
if(count LESS 10)
  message(FATAL_ERROR "read only ${count} options from usbscan --help:\n${help}")
endif()

set(missing "${help_options}")
list(REMOVE_ITEM missing ${man_options})
set(stale "${man_options}")
list(REMOVE_ITEM stale ${help_options})
if(missing OR stale)
  message(FATAL_ERROR "docs/usbscan.1.md lacks a paragraph for: ${missing}\n"
    "docs/usbscan.1.md names options usbscan --help does not: ${stale}")
endif()
message(STATUS "the man page names all ${count} options")
