# Runs usbscan once and compares what it printed with the case's golden
# files: NAME.out (standard output) and NAME.err (standard error), and its
# exit code with EXPECT_EXIT. A stream expected to stay empty has no file.
# With VORN_UPDATE_GOLDENS=1 in the environment the golden files are
# written instead; the exit code is still checked.
#
#   -DUSBSCAN=  the program      -DEMULATOR=  how to run it (cross builds), "|"-separated
#   -DARGS=     "|"-separated    -DENV=       NAME=VALUE pairs, "|"-separated
#   -DGOLDEN=   golden file path without extension
#   -DWORK_DIR= where usbscan runs (the source tree, so that every path it
#               prints is relative)
string(REPLACE "|" ";" args "${ARGS}")
string(REPLACE "|" ";" emulator "${EMULATOR}")
string(REPLACE "|" ";" env "${ENV}")

# A run sees only the environment the case asks for.
unset(ENV{NO_COLOR})
unset(ENV{COLUMNS})
unset(ENV{LANG})
unset(ENV{LC_CTYPE})
set(ENV{LC_ALL} C.UTF-8)
set(ENV{TERM} dumb)
set(ENV{WINEDEBUG} -all)
foreach(pair IN LISTS env)
  string(FIND "${pair}" "=" eq)
  string(SUBSTRING "${pair}" 0 ${eq} key)
  math(EXPR start "${eq} + 1")
  string(SUBSTRING "${pair}" ${start} -1 value)
  set(ENV{${key}} "${value}")
endforeach()

execute_process(COMMAND ${emulator} "${USBSCAN}" ${args}
  WORKING_DIRECTORY "${WORK_DIR}"
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)

if(emulator)
  # Whatever the emulator itself says on standard error is not usbscan's.
  string(REGEX REPLACE "(^|\n)(wine|[0-9a-f]+:(fixme|err|warn|trace)):[^\n]*" "" err "${err}")
  string(REGEX REPLACE "^\n" "" err "${err}")
endif()

# A path the case handed over whole (a place in the environment) prints
# whole: the source tree's own place reads <source>, the same on every
# machine.
foreach(stream out err)
  string(REPLACE "${WORK_DIR}/" "<source>/" ${stream} "${${stream}}")
endforeach()

set(failures "")
if(NOT "${rc}" STREQUAL "${EXPECT_EXIT}")
  string(APPEND failures "exit code ${rc}, expected ${EXPECT_EXIT}\n")
endif()

if("$ENV{VORN_UPDATE_GOLDENS}" STREQUAL "1")
  foreach(stream out err)
    if("${${stream}}" STREQUAL "")
      file(REMOVE "${GOLDEN}.${stream}")
    else()
      file(WRITE "${GOLDEN}.${stream}" "${${stream}}")
    endif()
  endforeach()
else()
  foreach(stream out err)
    set(expected "")
    if(EXISTS "${GOLDEN}.${stream}")
      file(READ "${GOLDEN}.${stream}" expected)
    endif()
    if(NOT "${${stream}}" STREQUAL "${expected}")
      string(APPEND failures "${GOLDEN}.${stream} differs; usbscan printed:\n${${stream}}\n--- expected:\n${expected}\n")
    endif()
  endforeach()
endif()

if(failures)
  string(REPLACE ";" "|" shown "${args}")
  message(FATAL_ERROR "usbscan ${shown}:\n${failures}(VORN_UPDATE_GOLDENS=1 ctest -R usbscan rewrites the golden files)")
endif()
