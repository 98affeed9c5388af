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

# Options as the help's table starts its lines with them, and as the man
# page titles their paragraphs (**--name**, **-n**, **--name**).
string(REGEX MATCHALL "\n  (    |-[a-zA-Z], )--[a-z][a-z-]*" help_lines "${help}")
set(help_options "")
foreach(line IN LISTS help_lines)
  string(REGEX MATCH "--[a-z][a-z-]*" option "${line}")
  list(APPEND help_options "${option}")
endforeach()
string(REGEX MATCHALL "\n(\\*\\*-[a-zA-Z]\\*\\*, )?\\*\\*--[a-z][a-z-]*\\*\\*" man_titles "${man}")
set(man_options "")
foreach(title IN LISTS man_titles)
  string(REGEX MATCH "--[a-z][a-z-]*" option "${title}")
  list(APPEND man_options "${option}")
endforeach()
list(LENGTH help_options count)
if(count LESS 10)
  message(FATAL_ERROR "read only ${count} options from usbscan --help:\n${help}")
endif()

set(missing "")
foreach(option IN LISTS help_options)
  if(NOT option IN_LIST man_options)
    list(APPEND missing "${option}")
  endif()
endforeach()
set(stale "")
foreach(option IN LISTS man_options)
  if(NOT option IN_LIST help_options)
    list(APPEND stale "${option}")
  endif()
endforeach()
if(missing OR stale)
  message(FATAL_ERROR "docs/usbscan.1.md lacks a paragraph for: ${missing}\n"
    "docs/usbscan.1.md names options usbscan --help does not: ${stale}")
endif()
message(STATUS "the man page names all ${count} options")
