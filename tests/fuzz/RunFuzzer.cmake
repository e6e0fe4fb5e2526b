# Runs one fuzz target for a bounded time; a test's command.
#   cmake -DFUZZER=<target> -DSEEDS=<seed folder> -DWORK=<work folder>
#         -DSECONDS=<n> -P RunFuzzer.cmake
#
# The target works on a fresh copy of the seeds in WORK/corpus, since
# libFuzzer adds the inputs it finds to its corpus folder and the seeds are
# part of the source tree. An input that makes the target fail is written to
# WORK/artifacts; the run then fails and names it.

foreach(var FUZZER SEEDS WORK SECONDS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "RunFuzzer.cmake needs -D${var}=...")
  endif()
endforeach()

file(GLOB seeds ${SEEDS}/*)
if(NOT seeds)
  # A fuzz run without seeds would still pass, but would explore far less.
  message(FATAL_ERROR "No seed inputs in ${SEEDS}")
endif()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/corpus ${WORK}/artifacts)
file(COPY ${seeds} DESTINATION ${WORK}/corpus)

# -max_len: the fetch program keeps at most 4096 bytes of answer text; the
# bytes on the wire may be longer (chunk framing, interim answers), so the
# inputs may be twice that. -timeout: no reader needs more than a moment
# for one input, so a slow one is a fault too.
execute_process(
  COMMAND ${FUZZER} -max_total_time=${SECONDS} -max_len=8192 -timeout=10
          -print_final_stats=1 -artifact_prefix=${WORK}/artifacts/
          ${WORK}/corpus
  RESULT_VARIABLE result)

file(GLOB findings ${WORK}/artifacts/*)
if(NOT result EQUAL 0 OR findings)
  list(JOIN findings "\n  " listed)
  message(FATAL_ERROR "The fuzz target failed (status ${result}). The input that shows the fault:\n  ${listed}")
endif()
