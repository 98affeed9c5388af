# usbscan, which every scan starts, loads none of the libraries that only
# --serve and --mqtt need: they are usbscan-net's. The loader itself lists
# what it loads (ldd), the libraries' own dependencies included.
# Arguments: LDD, USBSCAN.
execute_process(COMMAND "${LDD}" "${USBSCAN}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${LDD} ${USBSCAN} failed (${rc}):\n${out}${err}")
endif()
string(REGEX MATCHALL "lib(cpp-httplib|ssl|crypto|mosquitto)[^ ]*" network "${out}")
if(network)
  message(FATAL_ERROR "${USBSCAN} loads ${network}:\n${out}")
endif()
