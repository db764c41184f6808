# Compiles SOURCE with -DCF_CASE=CASE and expects the compiler to refuse it
# with EXPECT in its diagnostics, and ALSO (when given) anywhere in them.
#   cmake -DCXX=... -DINCLUDE=... -DSOURCE=... -DCASE=... -DEXPECT=... [-DALSO=...] -P expect_compile_error.cmake
execute_process(
  COMMAND "${CXX}" -std=c++20 -fsyntax-only "-I${INCLUDE}" "-DCF_CASE=${CASE}" "${SOURCE}"
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(result EQUAL 0)
  message(FATAL_ERROR "case ${CASE} compiled, but it should have failed with: ${EXPECT}")
endif()
string(FIND "${output}" "${EXPECT}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "case ${CASE} failed without the words \"${EXPECT}\":\n${output}")
endif()
# The words must be those of the assertion itself, not of some other error.
string(REGEX MATCH "static[ _]assert[^\n]*${EXPECT}" assertion "${output}")
if(NOT assertion)
  message(FATAL_ERROR "case ${CASE}: \"${EXPECT}\" is not the static assertion's text:\n${output}")
endif()
if(ALSO)
  string(FIND "${output}" "${ALSO}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "case ${CASE}: the diagnostics do not name \"${ALSO}\":\n${output}")
  endif()
endif()
message(STATUS "case ${CASE} refused: ${EXPECT}")
