# A user's file that declares the names users commonly give their own
# things (json, text, errors, ...) at global scope must compile beside every
# installed public header, and those headers may define no macro outside
# CLOUDFUNCTION_. Installs this build into a fresh prefix first; the prefix's
# include/ must hold cloudfunction/ and nothing else.
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DCXX=... -P global_names_test.cmake
file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed (${rc}):\n${out}")
endif()

file(GLOB top RELATIVE "${prefix}/include" "${prefix}/include/*")
if(NOT top STREQUAL "cloudfunction")
  message(FATAL_ERROR "include/ should hold cloudfunction/ only; it holds: ${top}")
endif()
file(GLOB_RECURSE headers RELATIVE "${prefix}/include" "${prefix}/include/*.h")
list(SORT headers)

# The system headers that ours include, for the macro baseline.
set(system_includes "")
foreach(h IN LISTS headers)
  file(STRINGS "${prefix}/include/${h}" lines REGEX "^#include <")
  list(APPEND system_includes ${lines})
endforeach()
list(REMOVE_DUPLICATES system_includes)
list(JOIN system_includes "\n" system_text)

set(globals [[
using json = int;
struct text {};
namespace errors { int code = 0; }
int record = 0;
enum rpc { rpcOne };
namespace environment {}
struct wire;
template <class T> struct detail {};
inline void host() {}
namespace messages { struct Message {}; }
namespace test {}
namespace testing {}
]])
set(uses [[
int useGlobals() {
  json j = 1;
  text t;
  detail<int> d;
  messages::Message m;
  host();
  (void)t; (void)d; (void)m;
  return j + errors::code + record + rpcOne;
}
]])
set(includes "")
foreach(h IN LISTS headers)
  string(APPEND includes "#include \"${h}\"\n")
endforeach()
file(WRITE "${WORK_DIR}/globals.cc" "${globals}\n${includes}\n${uses}")
file(WRITE "${WORK_DIR}/baseline.cc" "${system_text}\n")

set(flags -std=c++20 "-I${prefix}/include")
execute_process(COMMAND "${CXX}" ${flags} -fsyntax-only "${WORK_DIR}/globals.cc"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "a user's global names clash with the installed headers:\n${out}")
endif()
list(LENGTH headers count)
message(STATUS "global names beside ${count} installed headers: ok")

# Macros: every one that the headers add to what their system headers define.
foreach(which globals baseline)
  execute_process(COMMAND "${CXX}" ${flags} -E -dM "${WORK_DIR}/${which}.cc"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE ${which}_macros ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "preprocessing ${which}.cc failed:\n${err}")
  endif()
  string(REGEX MATCHALL "#define [A-Za-z0-9_]+" ${which}_names "${${which}_macros}")
endforeach()
list(REMOVE_ITEM globals_names ${baseline_names})
list(FILTER globals_names EXCLUDE REGEX "^#define CLOUDFUNCTION_")
if(globals_names)
  message(FATAL_ERROR "the installed headers define macros outside CLOUDFUNCTION_: ${globals_names}")
endif()
