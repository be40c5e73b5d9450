# Seeds a corpus with the target's seeds (MakeSeeds.sh, KIND) and every file in FINDINGS,
# runs the fuzzer for a fixed number of inputs (RUNS, at most MAX_LEN bytes each) from a
# fixed seed (SEED, 1 unless given), and fails if it crashed; the crashing input is left in
# WORK for adding to FINDINGS. A run explores the same inputs each time, so that it can be
# repeated; longer runs with other seeds explore further.
#
# What else would make runs differ: the fuzzer takes values that the program compares
# against as material for new inputs, and among them are addresses on the heap, the stack
# and in the code. So addresses are not randomized (setarch -R); the environment, the
# fuzzer's name and its paths are the same on every run (they lie on the stack and the
# heap at start-up, and move what follows); the sanitizer's allocator does not hand memory
# back to the system on a timer (which reorders what it hands out next); and the fuzzer does
# not reread its corpus folder every second.
if(NOT SEED)
  set(SEED 1)
endif()
if(NOT RUNS MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "RUNS must be a positive number of inputs, not '${RUNS}'")
endif()
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/corpus")
file(GLOB findings LIST_DIRECTORIES false "${FINDINGS}/*")
foreach(f ${findings})
  file(COPY "${f}" DESTINATION "${WORK}/corpus")
endforeach()
# After the findings, so that the seeds are the forms as they are now. FORMS is a list of
# paths separated by ':'.
string(REPLACE ":" ";" forms "${FORMS}")
execute_process(COMMAND sh "${SEEDS}" "${KIND}" "${WORK}/corpus" "${SOX}" "${FORMC}" ${forms} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot make the seeds")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E create_symlink "${FUZZER}" "${WORK}/fuzzer")
execute_process(
  COMMAND env -i "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_release_to_os_interval_ms=-1"
          "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1" "PATH=/usr/bin:/bin"
          "${SETARCH}" -R ./fuzzer -seed=${SEED} -runs=${RUNS} -reload=0 -max_len=${MAX_LEN} -timeout=10
          -rss_limit_mb=2048 -artifact_prefix=./ corpus
  WORKING_DIRECTORY "${WORK}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REGEX MATCH "#[0-9]+[^\n]*DONE[^\n]*" done "${err}")
message(STATUS "fuzzer: ${done}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the fuzzer found a fault (exit ${rc}); input left in ${WORK}:\n${err}")
endif()
