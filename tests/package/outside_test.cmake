# A function outside the source tree, built against the installed package:
# installs this build into a fresh prefix, configures and builds
# examples/outside with find_package(cloudfunction 0.1), runs its own tests,
# packages it and invokes it through the installed local host. A request
# for a version the package does not satisfy fails.
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -DCXX=... -DVERSION=...
#         [-DSANITIZE=...] -P outside_test.cmake
file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
set(build "${WORK_DIR}/build")

include("${CMAKE_CURRENT_LIST_DIR}/run_step.cmake")

run("install" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")
foreach(f include/cloudfunction/handler.h include/cloudfunction/testing.h
          lib/cmake/cloudfunction/cloudfunctionConfig.cmake bin/invoke)
  if(NOT EXISTS "${prefix}/${f}")
    message(FATAL_ERROR "the installed package has no ${f}")
  endif()
endforeach()

run("configure" "${CMAKE_COMMAND}" -S "${SOURCE_DIR}/examples/outside" -B "${build}"
    -G "${GENERATOR}" "-DCMAKE_CXX_COMPILER=${CXX}" "-DCMAKE_PREFIX_PATH=${prefix}")
run("build" "${CMAKE_COMMAND}" --build "${build}")
run("its tests" "${CMAKE_CTEST_COMMAND}" --test-dir "${build}" --output-on-failure)
run("package" "${CMAKE_COMMAND}" --build "${build}" --target orders_package)
if(NOT output MATCHES "orders\\.zip: [0-9.]+ MB \\([0-9]+ bytes\\), orders at its root"
   OR NOT EXISTS "${build}/orders.zip")
  message(FATAL_ERROR "orders_package did not write orders.zip:\n${output}")
endif()

# The version file: a request for 0.1 (which examples/outside makes) and
# for the package's own version is answered, one for the next minor or the
# next major version is not.
string(REGEX MATCH "^([0-9]+)\\.([0-9]+)" _ "${VERSION}")
set(major ${CMAKE_MATCH_1})
math(EXPR nextMinor "${CMAKE_MATCH_2} + 1")
math(EXPR nextMajor "${major} + 1")
foreach(request "${VERSION}:found" "${major}.${nextMinor}:refused" "${nextMajor}.0:refused")
  string(REPLACE ":" ";" request "${request}")
  list(GET request 0 wanted)
  list(GET request 1 expected)
  set(probe "${WORK_DIR}/version-${wanted}")
  file(WRITE "${probe}/CMakeLists.txt"
       "cmake_minimum_required(VERSION 3.25)\nproject(probe LANGUAGES CXX)\n"
       "find_package(cloudfunction ${wanted} REQUIRED)\n")
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${probe}" -B "${probe}/build" -G "${GENERATOR}"
                          "-DCMAKE_CXX_COMPILER=${CXX}" "-DCMAKE_PREFIX_PATH=${prefix}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if((expected STREQUAL "found" AND NOT rc EQUAL 0) OR (expected STREQUAL "refused" AND rc EQUAL 0))
    message(FATAL_ERROR "find_package(cloudfunction ${wanted}) of version ${VERSION} should be "
                        "${expected} (${rc}):\n${out}")
  endif()
endforeach()
message(STATUS "find_package with a version: ok")

# The function inherits the package's debug information, left uncompressed
# in the executable, where crash reports read it in place.
find_program(readelf readelf REQUIRED)
execute_process(COMMAND "${readelf}" -S -W "${build}/orders" RESULT_VARIABLE rc
                OUTPUT_VARIABLE sections)
if(NOT rc EQUAL 0 OR NOT sections MATCHES "\\.debug_info [^\n]* 00 +0 +0 +1\n")
  message(FATAL_ERROR "orders has no uncompressed .debug_info:\n${sections}")
endif()

set(event [[{"id":"A1","customer":{"name":"Ann"},"lines":[{"sku":"tea","quantity":2,"price_cents":450},{"sku":"cake","quantity":3,"price_cents":300}]}]])
execute_process(
  COMMAND "${prefix}/bin/invoke" --request-id outside-1 "${build}/orders" "${event}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
# The reply alone on standard output; the function's own line on standard
# error.
set(expected [[{"order_id":"A1","greeting":"Thank you, Ann!","items":5,"total_cents":1800,"request_id":"outside-1","note":"free delivery"}
]])
if(NOT rc EQUAL 0 OR NOT out STREQUAL expected OR NOT err MATCHES "^priced order A1 for Ann\n")
  message(FATAL_ERROR "invoke answered (${rc}):\n${out}\nstandard error:\n${err}\nexpected:\n${expected}")
endif()

execute_process(
  COMMAND "${prefix}/bin/invoke" "${build}/orders" [[{"id":"A2"}]]
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 1 OR NOT out STREQUAL "" OR NOT err MATCHES "order A2 has no lines")
  message(FATAL_ERROR "invoke of an order without lines answered (${rc}):\n${out}\n${err}")
endif()
message(STATUS "invoked through the local host: ok")
