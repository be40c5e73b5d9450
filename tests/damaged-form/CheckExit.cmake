# Runs PROGRAM, whose form is damaged, and checks that it exits with status 1 and writes
# one line on standard error that names the offset in EXPECT (any offset for "any").
file(READ "${EXPECT}" offset)
if(offset STREQUAL "any")
  set(offset "[0-9]+")
endif()
get_filename_component(name "${PROGRAM}" NAME)
# A runtime folder of its own, so that Qt has nothing to say about a missing one.
set(runtime "${PROGRAM}.runtime")
file(MAKE_DIRECTORY "${runtime}")
execute_process(COMMAND chmod 700 "${runtime}")
execute_process(
  COMMAND env QT_QPA_PLATFORM=offscreen "XDG_RUNTIME_DIR=${runtime}" "LSAN_OPTIONS=suppressions=${LSAN_SUPPRESSIONS}"
          "${PROGRAM}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 30)
set(line "^${name}: the form TFORM1 compiled into the program is damaged: Form stream error at offset ${offset}: [^\n]+\n$")
if(NOT rc STREQUAL "1")
  message(FATAL_ERROR "exit status ${rc}, expected 1; standard error:\n${err}")
endif()
if(NOT err MATCHES "${line}")
  message(FATAL_ERROR "standard error is not the one line naming offset ${offset}:\n${err}")
endif()
message(STATUS "${err}")
