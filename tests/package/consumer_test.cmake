# The consumer project (tests/package/consumer) takes the runtime in with
# FetchContent, with Google Benchmark made unavailable, as a user's Release
# build at -Wall -Wextra: it must configure and build without a warning,
# list only its own test and pass it, and package its function. The archive
# is unpacked and its function crashed under the local host that the same
# build made (build/invoke): the crash report must name the file and line
# of the throw. The archive's sizes are then checked against the figures
# that docs/deploy.md gives (documented_sizes.cmake).
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -DCXX=... -DCXX_ID=... -DCC=... -DVERSION=...
#         -P consumer_test.cmake
file(REMOVE_RECURSE "${WORK_DIR}")
set(build "${WORK_DIR}/build")

include("${CMAKE_CURRENT_LIST_DIR}/run_step.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/documented_sizes.cmake")

# The snippet that users copy names the release being made.
file(READ "${SOURCE_DIR}/tests/package/consumer/CMakeLists.txt" consumer)
string(REPLACE "." "\\." versionPattern "${VERSION}")
if(NOT consumer MATCHES "GIT_TAG v${versionPattern}[ )\n]")
  message(FATAL_ERROR "tests/package/consumer/CMakeLists.txt (the README's FetchContent "
                      "snippet) should pin GIT_TAG v${VERSION}, the project's version")
endif()

run("configure" "${CMAKE_COMMAND}" -S "${SOURCE_DIR}/tests/package/consumer" -B "${build}"
    -G "${GENERATOR}" "-DCMAKE_CXX_COMPILER=${CXX}" "-DCMAKE_C_COMPILER=${CC}"
    -DCMAKE_BUILD_TYPE=Release "-DFETCHCONTENT_SOURCE_DIR_CLOUDFUNCTION=${SOURCE_DIR}"
    -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)
run("build" "${CMAKE_COMMAND}" --build "${build}")
if(output MATCHES "[^\n]*warning:[^\n]*")
  message(FATAL_ERROR "the consumer's build warns:\n${CMAKE_MATCH_0}\n\n${output}")
endif()
run("list its tests" "${CMAKE_CTEST_COMMAND}" --test-dir "${build}" -N)
string(REGEX MATCHALL "Test +#[0-9]+: [^\n]+" listed "${output}")
if(NOT listed MATCHES "^Test +#1: visits_test$")
  message(FATAL_ERROR "the consumer's ctest should list only visits_test; it lists:\n${output}")
endif()
run("its test" "${CMAKE_CTEST_COMMAND}" --test-dir "${build}" --output-on-failure)

run("package" "${CMAKE_COMMAND}" --build "${build}" --target visits_package)
if(NOT output MATCHES "visits\\.zip: [0-9]+\\.[0-9][0-9] MB \\([0-9]+ bytes\\), visits at its root")
  message(FATAL_ERROR "packaging did not print the archive's size:\n${output}")
endif()

# Unpacked as the platform would: the executable alone, at the root.
set(unpacked "${WORK_DIR}/unpacked")
file(MAKE_DIRECTORY "${unpacked}")
run("unpack" "${CMAKE_COMMAND}" -E tar xf "${build}/visits.zip" WORKING_DIRECTORY "${unpacked}")
file(GLOB entries RELATIVE "${unpacked}" "${unpacked}/*")
if(NOT entries STREQUAL "visits")
  message(FATAL_ERROR "visits.zip should hold visits alone; it holds: ${entries}")
endif()
# It needs no C++ runtime from the platform's image.
find_program(readelf readelf REQUIRED)
execute_process(COMMAND "${readelf}" -d "${unpacked}/visits" OUTPUT_VARIABLE dynamic)
if(dynamic MATCHES "NEEDED[^\n]*(libstdc\\+\\+|libgcc_s)[^\n]*")
  message(FATAL_ERROR "the packaged visits needs a C++ runtime library: ${CMAKE_MATCH_0}")
endif()

file(STRINGS "${SOURCE_DIR}/tests/package/consumer/visits.h" lines)
set(throwLine 0)
foreach(line IN LISTS lines)
  math(EXPR throwLine "${throwLine} + 1")
  if(line MATCHES "throw std::runtime_error")
    break()
  endif()
endforeach()
execute_process(COMMAND "${build}/invoke" "${unpacked}/visits" [[{"page":"/crash"}]]
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 1 OR NOT err MATCHES "error: asked to crash\ntype: runtime_error\n"
   OR NOT err MATCHES "\n  countVisit\n +[^\n]*consumer/visits\\.h:${throwLine}\n")
  message(FATAL_ERROR "the unpacked function's crash report (${rc}) should name "
                      "countVisit at visits.h:${throwLine}:\n${err}")
endif()
message(STATUS "crash report of the unpacked function: ok")

# The archive and the forms it was chosen over, against docs/deploy.md.
set(forms "${WORK_DIR}/forms")
file(MAKE_DIRECTORY "${forms}/split" "${forms}/nodebug")
find_program(objcopy objcopy REQUIRED)
run("split the debug information off" "${objcopy}" --only-keep-debug "${unpacked}/visits"
    "${forms}/split/visits.debug")
run("strip it" "${objcopy}" --strip-debug --add-gnu-debuglink=${forms}/split/visits.debug
    "${unpacked}/visits" "${forms}/split/visits")
run("strip the debug information" "${objcopy}" --strip-debug "${unpacked}/visits"
    "${forms}/nodebug/visits")
run("zip the split form" "${CMAKE_COMMAND}" -E tar cf "${forms}/split.zip" --format=zip visits
    visits.debug WORKING_DIRECTORY "${forms}/split")
run("zip the stripped form" "${CMAKE_COMMAND}" -E tar cf "${forms}/nodebug.zip" --format=zip
    visits WORKING_DIRECTORY "${forms}/nodebug")
file(SIZE "${unpacked}/visits" executable)
file(SIZE "${build}/visits.zip" archive)
file(SIZE "${forms}/split.zip" split)
file(SIZE "${forms}/nodebug.zip" nodebug)
check_documented_sizes("${SOURCE_DIR}" "${CXX_ID}"
  "visits=${executable}" "visits.zip=${archive}" "visits.split.zip=${split}"
  "visits.nodebug.zip=${nodebug}")
