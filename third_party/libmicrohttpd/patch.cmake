# Applies Debian's patches to the extracted upstream source, in the order of their series
# file, as dpkg-source does for a 3.0 (quilt) package. Run from the source directory:
#   cmake -D DEBIAN_TARBALL=... -D DEBIAN_SHA256=... -D WORK_DIR=... -P patch.cmake
file(SHA256 "${DEBIAN_TARBALL}" actual)
if(NOT actual STREQUAL DEBIAN_SHA256)
  message(FATAL_ERROR "${DEBIAN_TARBALL} does not match its pinned hash ${DEBIAN_SHA256} "
                      "(got ${actual}): run scripts/deps to download it again")
endif()
find_program(PATCH patch REQUIRED)
file(REMOVE_RECURSE "${WORK_DIR}")
file(ARCHIVE_EXTRACT INPUT "${DEBIAN_TARBALL}" DESTINATION "${WORK_DIR}")
set(patches "${WORK_DIR}/debian/patches")
file(STRINGS "${patches}/series" series)
foreach(line IN LISTS series)
  string(REGEX REPLACE "#.*" "" line "${line}")
  string(STRIP "${line}" line)
  if(line STREQUAL "")
    continue()
  endif()
  # A line may name the strip level after the patch; Debian's default is -p1.
  separate_arguments(fields UNIX_COMMAND "${line}")
  list(POP_FRONT fields name)
  if(NOT fields)
    set(fields -p1)
  endif()
  message(STATUS "Applying ${name}")
  execute_process(COMMAND ${PATCH} ${fields} --forward --batch -i "${patches}/${name}"
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "Debian's ${name} does not apply")
  endif()
endforeach()
