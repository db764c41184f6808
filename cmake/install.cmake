# Install and export: `cmake --install` puts the runtime's headers (under
# include/, laid out as in src/), its libraries, the local host `invoke`
# and a package configuration in place, so that another project does
#
#   find_package(cloudfunction REQUIRED)
#   target_link_libraries(my_function PRIVATE cloudfunction::cloudfunction)
#
# Every library target under src/ is exported as cloudfunction::<name>
# (cf_json as cloudfunction::json, ...); cloudfunction::cloudfunction brings
# all of them together with what a function needs for full stack traces.
# The components' own CMakeLists stay as they are: what install needs is
# added to their targets here.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(CF_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/cloudfunction")

# The library targets of every folder under src/, in the order they were made.
function(cf_collect_libraries dir out)
  set(found "")
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type MATCHES "^(STATIC|SHARED|INTERFACE)_LIBRARY$")
      list(APPEND found ${t})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    cf_collect_libraries("${sub}" more)
    list(APPEND found ${more})
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

set(CF_EXPORTED_LIBRARIES "")
get_property(cf_top_subdirs DIRECTORY "${PROJECT_SOURCE_DIR}" PROPERTY SUBDIRECTORIES)
foreach(sub IN LISTS cf_top_subdirs)
  string(FIND "${sub}/" "${PROJECT_SOURCE_DIR}/src/" cf_at)
  if(cf_at EQUAL 0)
    cf_collect_libraries("${sub}" libs)
    list(APPEND CF_EXPORTED_LIBRARIES ${libs})
  endif()
endforeach()

# Include paths rooted in the source tree hold only in the build tree;
# installed, the headers are under include/.
function(cf_installable_includes target)
  get_target_property(dirs ${target} INTERFACE_INCLUDE_DIRECTORIES)
  if(NOT dirs)
    return()
  endif()
  set(fixed "")
  foreach(d IN LISTS dirs)
    if(d MATCHES "^\\$<" OR NOT IS_ABSOLUTE "${d}")
      list(APPEND fixed "${d}")
    else()
      list(APPEND fixed "$<BUILD_INTERFACE:${d}>")
    endif()
  endforeach()
  list(APPEND fixed "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")
  list(REMOVE_DUPLICATES fixed)
  set_property(TARGET ${target} PROPERTY INTERFACE_INCLUDE_DIRECTORIES "${fixed}")
endfunction()

# GCC's libbacktrace is linked by its path on this machine. Installed, the
# package configuration finds it again with the compiler of the project
# that uses the package, as cloudfunction::backtrace.
function(cf_installable_links target)
  get_target_property(libs ${target} INTERFACE_LINK_LIBRARIES)
  if(NOT libs)
    return()
  endif()
  set(fixed "")
  foreach(l IN LISTS libs)
    if(l MATCHES "^\\$<LINK_ONLY:(/.*libbacktrace\\.a)>$")
      list(APPEND fixed "$<LINK_ONLY:$<BUILD_INTERFACE:${CMAKE_MATCH_1}>>"
                        "$<LINK_ONLY:$<INSTALL_INTERFACE:cloudfunction::backtrace>>")
    elseif(l MATCHES "^/.*libbacktrace\\.a$")
      list(APPEND fixed "$<BUILD_INTERFACE:${l}>" "$<INSTALL_INTERFACE:cloudfunction::backtrace>")
    else()
      list(APPEND fixed "${l}")
    endif()
  endforeach()
  set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES "${fixed}")
endfunction()

foreach(t IN LISTS CF_EXPORTED_LIBRARIES)
  cf_installable_includes(${t})
  cf_installable_links(${t})
  string(REGEX REPLACE "^cf_" "" name ${t})
  set_property(TARGET ${t} PROPERTY EXPORT_NAME ${name})
endforeach()

# The one target a function links. Frame pointers and no sibling calls
# keep every frame of the call chain in crash reports; -g gives them file
# and line.
add_library(cloudfunction INTERFACE)
add_library(cloudfunction::cloudfunction ALIAS cloudfunction)
target_link_libraries(cloudfunction INTERFACE ${CF_EXPORTED_LIBRARIES} Threads::Threads)
target_compile_options(cloudfunction INTERFACE -g -fno-omit-frame-pointer
                                                -fno-optimize-sibling-calls)
target_compile_features(cloudfunction INTERFACE cxx_std_20)
# Libraries built with sanitizers need them in the function as well.
if(CF_SANITIZE STREQUAL "address")
  target_compile_options(cloudfunction INTERFACE -fsanitize=address,undefined)
  target_link_options(cloudfunction INTERFACE -fsanitize=address,undefined)
elseif(CF_SANITIZE STREQUAL "thread")
  target_compile_options(cloudfunction INTERFACE -fsanitize=thread)
  target_link_options(cloudfunction INTERFACE -fsanitize=thread)
endif()

install(TARGETS ${CF_EXPORTED_LIBRARIES} cloudfunction
        EXPORT cloudfunctionTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY "${PROJECT_SOURCE_DIR}/src/"
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h")
if(TARGET invoke)
  install(TARGETS invoke RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(EXPORT cloudfunctionTargets
        NAMESPACE cloudfunction::
        DESTINATION ${CF_INSTALL_CMAKEDIR})
configure_package_config_file(
  "${CMAKE_CURRENT_LIST_DIR}/cloudfunctionConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/cloudfunctionConfig.cmake"
  INSTALL_DESTINATION ${CF_INSTALL_CMAKEDIR})
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/cloudfunctionConfigVersion.cmake"
  COMPATIBILITY SameMinorVersion)
install(FILES "${PROJECT_BINARY_DIR}/cloudfunctionConfig.cmake"
              "${PROJECT_BINARY_DIR}/cloudfunctionConfigVersion.cmake"
        DESTINATION ${CF_INSTALL_CMAKEDIR})
