# usbscan links no libudev and loads it only when something asks for it:
# a scan of a topology file (the tree, --json, --burn-only, --record) and
# --version start without it, a watch on udev's monitor loads it. The
# loader says what it loads (LD_DEBUG=libs), dlopen's loads included.
# Arguments: USBSCAN, TOPOLOGY, WORK_DIR, UDEV (the udev source is built in),
# LDD (optional).
if(LDD)
  execute_process(COMMAND "${LDD}" "${USBSCAN}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${LDD} ${USBSCAN} failed (${rc}):\n${out}${err}")
  endif()
  if(out MATCHES "libudev")
    message(FATAL_ERROR "${USBSCAN} links libudev:\n${out}")
  endif()
endif()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
# What the loader loaded for one run of usbscan with these arguments.
function(loaded out_var)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env LD_DEBUG=libs "${USBSCAN}" ${ARGN}
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT err MATCHES "calling init: [^\n]*libc\\.so")
    message(FATAL_ERROR "usbscan ${ARGN}: no loader trace (${rc}):\n${err}")
  endif()
  string(REGEX MATCHALL "calling init: [^\n]*" inits "${err}")
  set(${out_var} "${inits}" PARENT_SCOPE)
endfunction()

# Each run's arguments, separated by |.
set(plain_runs
  "--version"
  "--topology|${TOPOLOGY}"
  "--topology|${TOPOLOGY}|--json"
  "--topology|${TOPOLOGY}|--burn-only"
  "--topology|${TOPOLOGY}|--record|${WORK_DIR}/record.json")
# This machine's scan asks udev's hardware database for the names of the
# devices that report none (rightly loading libudev): with such a device
# here only the files are scanned.
set(nameless "")
file(GLOB devices "/sys/bus/usb/devices/*")
foreach(device IN LISTS devices)
  if(EXISTS "${device}/idVendor" AND NOT EXISTS "${device}/product")
    list(APPEND nameless "${device}")
  endif()
endforeach()
if(nameless)
  message(STATUS "devices without a product name (${nameless}): the machine's scan is left out")
else()
  list(APPEND plain_runs "" "--json" "--burn-only" "--record|${WORK_DIR}/machine.json")
endif()
foreach(run IN LISTS plain_runs)
  string(REPLACE "|" ";" arguments "${run}")
  loaded(inits ${arguments})
  if(inits MATCHES "libudev")
    message(FATAL_ERROR "usbscan ${arguments} loaded libudev:\n${inits}")
  endif()
endforeach()

# The same trace sees libudev when a watch asks for it.
if(NOT UDEV)
  return()
endif()
set(watch --watch --quiet --events=udev --timeout 0.1)
loaded(inits ${watch})
if(NOT inits MATCHES "calling init: ([^\n;]*libudev\\.so\\.1)")
  message(FATAL_ERROR "usbscan ${watch} did not load libudev:\n${inits}")
endif()
set(library "${CMAKE_MATCH_1}")

# Where libudev cannot be loaded (here an empty file over it, in a mount
# namespace of the test's own) the watch polls and says why.
find_program(UNSHARE unshare)
if(UNSHARE)
  execute_process(COMMAND "${UNSHARE}" -m true RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
endif()
if(NOT UNSHARE OR NOT rc EQUAL 0)
  message(STATUS "no mount namespace of our own (unshare -m needs CAP_SYS_ADMIN): the missing libudev is left out")
  return()
endif()
execute_process(COMMAND "${UNSHARE}" -m sh -c "library=$1; shift; mount --bind /dev/null \"$library\" && exec \"$0\" \"$@\"" "${USBSCAN}" "${library}"
    ${watch}
  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT err MATCHES "usbscan: no change notifications \\(libudev\\.so\\.1 cannot be loaded: [^\n]*\\); a rescan every 500 ms")
  message(FATAL_ERROR "usbscan ${watch} without libudev (${rc}):\n${err}")
endif()
