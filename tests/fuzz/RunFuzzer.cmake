# Seeds a corpus with the test form and every file in findings/, runs the fuzzer for a
# fixed number of inputs (RUNS) from a fixed seed (SEED, 1 unless given), and fails if it
# crashed; the crashing input is left in WORK for adding to findings/. A run explores the
# same inputs each time, so that it can be repeated; longer runs with other seeds explore
# further.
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
# After the findings, so that the seed is the test form as it is now.
execute_process(COMMAND "${FORMC}" to-binary "${SEED_FORM}" "${WORK}/corpus/test-form.bin" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot compile the seed form")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E create_symlink "${FUZZER}" "${WORK}/fuzzer")
execute_process(
  COMMAND env -i "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_release_to_os_interval_ms=-1"
          "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1" "PATH=/usr/bin:/bin"
          "${SETARCH}" -R ./fuzzer -seed=${SEED} -runs=${RUNS} -reload=0 -max_len=4096 -timeout=10
          -rss_limit_mb=2048 -artifact_prefix=./ corpus
  WORKING_DIRECTORY "${WORK}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REGEX MATCH "#[0-9]+[^\n]*DONE[^\n]*" done "${err}")
message(STATUS "fuzzer: ${done}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the fuzzer found a fault (exit ${rc}); input left in ${WORK}:\n${err}")
endif()
