# Install and export: `cmake --install` puts the runtime's headers under
# include/cloudfunction/, its libraries, the local host `invoke` and a
# relocatable package configuration in place, so that another project does
#
#   find_package(cloudfunction REQUIRED)
#   target_link_libraries(my_function PRIVATE cloudfunction::cloudfunction)
#
# Every component is exported as cloudfunction::<name> (cf_json as
# cloudfunction::json, ...); cloudfunction::cloudfunction brings all of them
# together with what a function needs for full stack traces. A project that
# takes the runtime in with FetchContent links the same targets by the same
# names (the aliases made by cf_component and the one below).

include(CMakePackageConfigHelpers)

set(CF_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/cloudfunction")
get_property(CF_COMPONENTS GLOBAL PROPERTY CLOUDFUNCTION_COMPONENTS)

# The one target a function links. Frame pointers and no sibling calls
# keep every frame of the call chain in crash reports; compressed debug
# information (cmake/targets.cmake) gives them file and line.
add_library(cloudfunction INTERFACE)
add_library(cloudfunction::cloudfunction ALIAS cloudfunction)
target_link_libraries(cloudfunction INTERFACE ${CF_COMPONENTS} Threads::Threads)
target_compile_options(cloudfunction INTERFACE ${CF_DEBUG_COMPILE_OPTIONS} -fno-omit-frame-pointer
                                                -fno-optimize-sibling-calls)
target_link_options(cloudfunction INTERFACE ${CF_DEBUG_LINK_OPTIONS})
target_compile_features(cloudfunction INTERFACE cxx_std_20)
# Libraries built with sanitizers need them in the function as well.
if(CLOUDFUNCTION_SANITIZE STREQUAL "address")
  target_compile_options(cloudfunction INTERFACE -fsanitize=address,undefined)
  target_link_options(cloudfunction INTERFACE -fsanitize=address,undefined)
elseif(CLOUDFUNCTION_SANITIZE STREQUAL "thread")
  target_compile_options(cloudfunction INTERFACE -fsanitize=thread)
  target_link_options(cloudfunction INTERFACE -fsanitize=thread)
endif()

install(TARGETS ${CF_COMPONENTS} cloudfunction
        EXPORT cloudfunctionTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY "${PROJECT_SOURCE_DIR}/src/cloudfunction"
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h")
if(CF_WITH_INVOKE)
  install(TARGETS invoke RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(EXPORT cloudfunctionTargets
        NAMESPACE cloudfunction::
        DESTINATION ${CF_INSTALL_CMAKEDIR})
configure_package_config_file(
  "${CMAKE_CURRENT_LIST_DIR}/cloudfunctionConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/cloudfunctionConfig.cmake"
  INSTALL_DESTINATION ${CF_INSTALL_CMAKEDIR})
# Versions: CHANGELOG.md says which releases a request accepts.
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/cloudfunctionConfigVersion.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/cloudfunctionConfig.cmake"
              "${PROJECT_BINARY_DIR}/cloudfunctionConfigVersion.cmake"
              "${CMAKE_CURRENT_LIST_DIR}/cloudfunction_package.cmake"
              "${CMAKE_CURRENT_LIST_DIR}/cloudfunction_package_archive.cmake"
        DESTINATION ${CF_INSTALL_CMAKEDIR})
