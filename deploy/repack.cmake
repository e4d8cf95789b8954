# Run by cpack once it has written the packages: each is packed again by repack.sh beside this
# file (see there), with the build's own objcopy. cpack goes on after a script that failed and
# says the package was generated: a package that could not be packed again is removed, so that
# nothing half-made is left to install, and cpack is told to fail.
foreach(file IN LISTS CPACK_PACKAGE_FILES)
  execute_process(COMMAND env OBJCOPY=${CPACK_OBJCOPY_EXECUTABLE}
                          sh ${CMAKE_CURRENT_LIST_DIR}/repack.sh ${file}
                          "${CPACK_DEBIAN_COMPRESSION_TYPE}"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    file(REMOVE ${CPACK_PACKAGE_FILES})
    message(FATAL_ERROR "repack.sh failed on ${file} (${status}): no package made")
  endif()
endforeach()
