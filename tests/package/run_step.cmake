# run(WHAT COMMAND... [WORKING_DIRECTORY DIR]): one step of a package test
# script. Runs the command (in DIR when given); on failure stops the script
# with WHAT, the exit status and everything the command printed; on success
# sets `output` in the caller to what it printed.
function(run what)
  cmake_parse_arguments(R "" "WORKING_DIRECTORY" "" ${ARGN})
  set(where "")
  if(R_WORKING_DIRECTORY)
    set(where WORKING_DIRECTORY "${R_WORKING_DIRECTORY}")
  endif()
  execute_process(COMMAND ${R_UNPARSED_ARGUMENTS} ${where} RESULT_VARIABLE rc
                  OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}")
  endif()
  set(output "${out}" PARENT_SCOPE)
  message(STATUS "${what}: ok")
endfunction()
