# Run by cpack once it has written the packages: each is packed again by repack.sh beside this
# file (see there).
foreach(file IN LISTS CPACK_PACKAGE_FILES)
  execute_process(COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/repack.sh ${file}
                          "${CPACK_DEBIAN_COMPRESSION_TYPE}"
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
