# The consumer project (tests/package/consumer) takes the runtime in with
# FetchContent, with Google Benchmark made unavailable: it must configure,
# build its function, list only its own test and pass it.
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -DCXX=... -DCC=... -P consumer_test.cmake
file(REMOVE_RECURSE "${WORK_DIR}")

include("${CMAKE_CURRENT_LIST_DIR}/run_step.cmake")

run("configure" "${CMAKE_COMMAND}" -S "${SOURCE_DIR}/tests/package/consumer" -B "${WORK_DIR}"
    -G "${GENERATOR}" "-DCMAKE_CXX_COMPILER=${CXX}" "-DCMAKE_C_COMPILER=${CC}"
    "-DCLOUDFUNCTION_SOURCE=${SOURCE_DIR}" -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)
run("build" "${CMAKE_COMMAND}" --build "${WORK_DIR}")
run("list its tests" "${CMAKE_CTEST_COMMAND}" --test-dir "${WORK_DIR}" -N)
string(REGEX MATCHALL "Test +#[0-9]+: [^\n]+" listed "${output}")
if(NOT listed MATCHES "^Test +#1: visits_test$")
  message(FATAL_ERROR "the consumer's ctest should list only visits_test; it lists:\n${output}")
endif()
run("its test" "${CMAKE_CTEST_COMMAND}" --test-dir "${WORK_DIR}" --output-on-failure)
