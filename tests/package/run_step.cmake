# run(WHAT COMMAND...): one step of a package test script. Runs the command;
# on failure stops the script with WHAT, the exit status and everything the
# command printed; on success sets `output` in the caller to what it printed.
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}")
  endif()
  set(output "${out}" PARENT_SCOPE)
  message(STATUS "${what}: ok")
endfunction()
