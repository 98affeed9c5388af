# Runs the native twin, then the DLL harness on the same cases against the
# twin's output; on the first case whose report differs, shows both reports.
# Arguments: EMULATOR, DLL_SIDE, NATIVE_SIDE, CODE_PAGE, WORK, TOPOLOGIES
# (files and folders: every failure point), INLINE (the unit tests'
# topologies) and FUZZ (folders of fuzz inputs), the last two with their
# failure points spread over each scan.
file(MAKE_DIRECTORY "${WORK}")
set(args --code-page ${CODE_PAGE} ${TOPOLOGIES} --budget 1000 ${INLINE} --fuzz --budget 150 ${FUZZ})
execute_process(COMMAND ${EMULATOR} "${NATIVE_SIDE}" ${args} --out "${WORK}/native.txt"
  RESULT_VARIABLE rc ERROR_VARIABLE err)
message(STATUS "${err}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the native side failed (${rc})")
endif()
execute_process(COMMAND ${EMULATOR} "${DLL_SIDE}" ${args} --out "${WORK}/dll.txt" --expect "${WORK}/native.txt"
  RESULT_VARIABLE rc ERROR_VARIABLE err)
message(STATUS "${err}")
if(NOT rc EQUAL 0)
  if(err MATCHES "first difference: ([^\n]+)\n")
    set(case "${CMAKE_MATCH_1}")
    execute_process(COMMAND ${EMULATOR} "${NATIVE_SIDE}" ${args} --case "${case}" OUTPUT_VARIABLE report ERROR_QUIET)
    message("---- the native scan of ${case}:\n${report}")
  endif()
  message(FATAL_ERROR "the DLL's scans differ from the native ones, or the DLL side failed (${rc})")
endif()
message(STATUS "the DLL's scans identical to the native ones (code page ${CODE_PAGE})")
