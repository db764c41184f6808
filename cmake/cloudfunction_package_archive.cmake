# Writes a function's archive (cloudfunction_add_package): the executable
# copied under its archive name into a folder of its own, zipped from
# there so that it sits at the archive's root, executable bits kept.
#   cmake -DEXECUTABLE=... -DNAME=... -DSTAGE=... -DARCHIVE=... -P cloudfunction_package_archive.cmake
foreach(setting EXECUTABLE NAME STAGE ARCHIVE)
  if(NOT ${setting})
    message(FATAL_ERROR "cloudfunction_package_archive.cmake needs -D${setting}=...")
  endif()
endforeach()

file(REMOVE_RECURSE "${STAGE}")
file(MAKE_DIRECTORY "${STAGE}")
file(COPY_FILE "${EXECUTABLE}" "${STAGE}/${NAME}")
file(CHMOD "${STAGE}/${NAME}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
     GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(REMOVE "${ARCHIVE}")
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar cf "${ARCHIVE}" --format=zip "${NAME}"
                WORKING_DIRECTORY "${STAGE}" RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  file(REMOVE "${ARCHIVE}")
  message(FATAL_ERROR "zipping ${NAME} into ${ARCHIVE} failed (${rc}): ${err}")
endif()

file(SIZE "${ARCHIVE}" bytes)
math(EXPR hundredths "(${bytes} + 5000) / 10000")  # of a megabyte, 10^6 bytes
math(EXPR whole "${hundredths} / 100")
math(EXPR fraction "${hundredths} % 100")
if(fraction LESS 10)
  set(fraction "0${fraction}")
endif()
get_filename_component(shown "${ARCHIVE}" NAME)
message("${shown}: ${whole}.${fraction} MB (${bytes} bytes), ${NAME} at its root")
