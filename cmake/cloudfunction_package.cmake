# cloudfunction_add_package(<target> [NAME <name>])
#
# Adds the target <target>_package, which writes <target>.zip beside the
# build files of the folder that calls it: the archive to upload to the
# platform, holding the executable of <target> at its root under its own
# file name (or <name>), and prints the archive's size.
#
# The executable keeps the compressed debug information that the
# cloudfunction target gives it, which crash reports read for each frame's
# function, file and line. Kept inside the executable it makes the smallest
# archive that gives full reports, and the reports do not depend on finding
# a second file (docs/deploy.md has the figures). The target is linked with
# the C++ runtime and libgcc statically, so that it needs nothing from the
# platform's image but the C library, and starts sooner (fewer shared
# libraries to load). The options reach the target itself, so that what a
# test or the local host runs is what is uploaded.
#
# Available after find_package(cloudfunction), and to a project that takes
# the runtime in with FetchContent or add_subdirectory.

set_property(GLOBAL PROPERTY CLOUDFUNCTION_PACKAGE_SCRIPT
             "${CMAKE_CURRENT_LIST_DIR}/cloudfunction_package_archive.cmake")

function(cloudfunction_add_package target)
  cmake_parse_arguments(PARSE_ARGV 1 P "" "NAME" "")
  if(P_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "cloudfunction_add_package(${target}): unexpected arguments "
                        "${P_UNPARSED_ARGUMENTS}; it takes a target and NAME <name>")
  endif()
  if(NOT TARGET ${target})
    message(FATAL_ERROR "cloudfunction_add_package: no target named ${target}")
  endif()
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "EXECUTABLE")
    message(FATAL_ERROR "cloudfunction_add_package(${target}): ${target} is a ${type}; "
                        "a function is an executable (add_executable)")
  endif()
  if(DEFINED P_NAME AND (P_NAME STREQUAL "" OR P_NAME MATCHES "[/\\\\]"))
    message(FATAL_ERROR "cloudfunction_add_package(${target}): NAME \"${P_NAME}\" must be a "
                        "file name, without a folder")
  endif()
  set(name "$<TARGET_FILE_NAME:${target}>")
  if(P_NAME)
    set(name "${P_NAME}")
  endif()

  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)

  get_property(script GLOBAL PROPERTY CLOUDFUNCTION_PACKAGE_SCRIPT)
  set(archive "${CMAKE_CURRENT_BINARY_DIR}/${target}.zip")
  add_custom_command(
    OUTPUT "${archive}"
    COMMAND "${CMAKE_COMMAND}" "-DEXECUTABLE=$<TARGET_FILE:${target}>" "-DNAME=${name}"
            "-DSTAGE=${CMAKE_CURRENT_BINARY_DIR}/${target}_package" "-DARCHIVE=${archive}"
            -P "${script}"
    DEPENDS ${target} "${script}"
    COMMENT "Packaging ${target} into ${target}.zip"
    VERBATIM)
  add_custom_target(${target}_package DEPENDS "${archive}")
endfunction()
