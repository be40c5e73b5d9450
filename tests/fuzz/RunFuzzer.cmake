# Seeds a corpus with the test form and the known findings, runs the fuzzer for SECONDS,
# and fails if it crashed; the crashing input is left in WORK for adding to findings/.
# The seed is fixed (SEED, 1 unless given) so that a run can be repeated; longer runs with
# other seeds explore further.
if(NOT SEED)
  set(SEED 1)
endif()
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/corpus")
execute_process(COMMAND "${FORMC}" to-binary "${SEED_FORM}" "${WORK}/corpus/test-form.bin" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot compile the seed form")
endif()
file(GLOB findings "${FINDINGS}/*.bin")
foreach(f ${findings})
  file(COPY "${f}" DESTINATION "${WORK}/corpus")
endforeach()
execute_process(
  COMMAND "${FUZZER}" -seed=${SEED} -max_total_time=${SECONDS} -max_len=4096 -timeout=10 -rss_limit_mb=2048
          -artifact_prefix=${WORK}/ "${WORK}/corpus"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REGEX MATCH "#[0-9]+[^\n]*DONE[^\n]*" done "${err}")
message(STATUS "fuzzer: ${done}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the fuzzer found a fault (exit ${rc}); input left in ${WORK}:\n${err}")
endif()
