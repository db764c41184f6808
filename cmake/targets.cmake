# How the runtime's own targets are made: one function for a component's
# library, one for the options every target of this project gets.

# Debug information for crash reports (function, file, line, inlined calls)
# in everything that links the runtime: compressed with zlib in the
# objects, and left uncompressed in the linked executable, where a crash
# report reads only the units that hold its frames from a mapping of the
# file (a compressed section could only be read whole); an archive of the
# executable compresses it all the same. With GCC outside Debug builds it
# is -g1, line tables and inlined calls without types or variables: crash
# reports read nothing else, so they are the same as with -g, and a
# function is well under half the size (docs/deploy.md). Clang's -g1 drops
# the scopes that name an inlined member's class, so Clang keeps -g, and so
# do Debug builds, for the debugger; Clang is asked for the address ranges
# index that GCC writes anyway. GCC's variable-location tracking by
# assignments is left out either way: crash reports do not use variable
# locations. Exported with cf_crash and the cloudfunction target, so
# functions built against the installed package get the same.
set(CF_DEBUG_COMPILE_OPTIONS $<IF:$<AND:$<CXX_COMPILER_ID:GNU>,$<NOT:$<CONFIG:Debug>>>,-g1,-g>
                             -gz=zlib $<$<CXX_COMPILER_ID:GNU>:-fno-var-tracking-assignments>
                             $<$<CXX_COMPILER_ID:Clang>:-gdwarf-aranges>)
set(CF_DEBUG_LINK_OPTIONS -gz=none)

# Warnings (errors with CLOUDFUNCTION_WERROR), the frame and debug options
# that crash reports rely on, and the sanitizers of CLOUDFUNCTION_SANITIZE, for one
# target of this project. Nothing here reaches a project that uses the
# runtime, except through the cloudfunction target (cmake/install.cmake).
function(cf_project_options target)
  target_compile_options(${target} PRIVATE -Wall -Wextra $<$<BOOL:${CLOUDFUNCTION_WERROR}>:-Werror>
                                           -fno-omit-frame-pointer -fno-optimize-sibling-calls
                                           ${CF_DEBUG_COMPILE_OPTIONS})
  target_link_options(${target} PRIVATE ${CF_DEBUG_LINK_OPTIONS})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # State marked CLOUDFUNCTION_GUARDED_BY (cloudfunction/rpc/mutex.h) is
    # checked to be touched only under its lock.
    target_compile_options(${target} PRIVATE -Wthread-safety)
  endif()
  if(CLOUDFUNCTION_SANITIZE STREQUAL "address")
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined
                                             -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # GCC's flow analysis of instrumented code gives false "may be used
      # uninitialized" warnings (inside std::function, for one).
      target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
    endif()
  elseif(CLOUDFUNCTION_SANITIZE STREQUAL "thread")
    target_compile_options(${target} PRIVATE -fsanitize=thread)
    target_link_options(${target} PRIVATE -fsanitize=thread)
  elseif(NOT CLOUDFUNCTION_SANITIZE STREQUAL "")
    message(FATAL_ERROR "CLOUDFUNCTION_SANITIZE is '${CLOUDFUNCTION_SANITIZE}': "
                        "expected '', 'address' or 'thread'")
  endif()
endfunction()

# cf_component(NAME [SOURCES file...] [DEPENDS target...] [PRIVATE_DEPENDS target...])
# The library of component NAME: target cf_NAME, exported and aliased as
# cloudfunction::NAME, with headers included as "cloudfunction/NAME/file.h"
# from src/ in the build tree and from include/ once installed. Without
# SOURCES it is header-only.
function(cf_component name)
  cmake_parse_arguments(C "" "" "SOURCES;DEPENDS;PRIVATE_DEPENDS" ${ARGN})
  set(target cf_${name})
  if(C_SOURCES)
    add_library(${target} ${C_SOURCES})
    set(scope PUBLIC)
    cf_project_options(${target})
    target_compile_features(${target} PUBLIC cxx_std_20)
  else()
    add_library(${target} INTERFACE)
    set(scope INTERFACE)
    target_compile_features(${target} INTERFACE cxx_std_20)
  endif()
  target_include_directories(${target} ${scope} $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src>
                                                $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(${target} ${scope} ${C_DEPENDS})
  if(C_PRIVATE_DEPENDS)
    target_link_libraries(${target} PRIVATE ${C_PRIVATE_DEPENDS})
  endif()
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${name})
  add_library(cloudfunction::${name} ALIAS ${target})
  set_property(GLOBAL APPEND PROPERTY CLOUDFUNCTION_COMPONENTS ${target})
endfunction()
