# Runs the unit tests once with VORN_TOPOLOGY_DUMP set, so that every
# topology they scan is left in OUT. Their own results are CTest's
# business elsewhere. Arguments: EMULATOR, TESTS, OUT.
file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}")
set(ENV{VORN_TOPOLOGY_DUMP} "${OUT}")
execute_process(COMMAND ${EMULATOR} "${TESTS}" --gtest_brief=1
  OUTPUT_QUIET ERROR_QUIET RESULT_VARIABLE rc)
file(GLOB dumped "${OUT}/*.json")
list(LENGTH dumped count)
if(count EQUAL 0)
  message(FATAL_ERROR "the unit tests left no topology in ${OUT} (${rc})")
endif()
message(STATUS "${count} topologies from the unit tests")
