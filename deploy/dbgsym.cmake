# Run by cpack once it has written the packages: the symbols package is mended in place by
# dbgsym.sh beside this file (see there). The main package is left as cpack wrote it.
foreach(file IN LISTS CPACK_PACKAGE_FILES)
  if(file MATCHES "\\.ddeb$")
    execute_process(COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/dbgsym.sh ${file}
                            "${CPACK_DEBIAN_COMPRESSION_TYPE}"
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()
