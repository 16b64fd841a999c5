# cmake -DFUZZER=<target> -DINPUTS=<folder> -P run_regressions.cmake: runs a fuzz target once on each
# input that once made it fail.
file(GLOB inputs "${INPUTS}/*")
list(FILTER inputs EXCLUDE REGEX "README")
if(NOT inputs)
  message("no regression inputs in ${INPUTS}")
  return()
endif()
execute_process(COMMAND "${FUZZER}" ${inputs} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed on a regression input")
endif()
