# The HTTP engine's source: Debian 12's libmicrohttpd, the upstream release and Debian's
# packaging of it (whose patches are applied), from the mirror apt uses. A file is used only
# with its pinned hash and size: downloaded code is never built unchecked. Kept in the
# checkout's .cache/sources, so that a machine once set up by scripts/deps builds offline.
set(MHD_VERSION 0.9.75)
set(MHD_URL_BASE http://deb.debian.org/debian/pool/main/libm/libmicrohttpd)
set(MHD_ORIG_FILE libmicrohttpd_0.9.75.orig.tar.xz)
set(MHD_ORIG_SHA256 796e7e217a4802679fcac667a4e98501c53185dcf50ca0583870e84192620131)
set(MHD_ORIG_SIZE 1078112)
set(MHD_DEBIAN_FILE libmicrohttpd_0.9.75-6.debian.tar.xz)
set(MHD_DEBIAN_SHA256 566c247bfbf67e20858705ae695f58db747d50ed8512f2bc46a28bef9086e5af)
set(MHD_DEBIAN_SIZE 17496)
get_filename_component(MHD_CACHE_DIR "${CMAKE_CURRENT_LIST_DIR}/../../.cache/sources" ABSOLUTE)

# Checks FILE in the cache against its pin, downloading it first when it is not there, and
# stops with a clear message on a mismatch (the file is then removed, so that a run of
# scripts/deps fetches it anew).
function(mhd_fetch file sha256 size)
  set(path "${MHD_CACHE_DIR}/${file}")
  if(NOT EXISTS "${path}")
    message(STATUS "Downloading ${MHD_URL_BASE}/${file}")
    file(MAKE_DIRECTORY "${MHD_CACHE_DIR}")
    file(DOWNLOAD "${MHD_URL_BASE}/${file}" "${path}.part" STATUS status INACTIVITY_TIMEOUT 60)
    list(GET status 0 code)
    if(NOT code EQUAL 0)
      file(REMOVE "${path}.part")
      list(GET status 1 reason)
      message(FATAL_ERROR "Could not download ${MHD_URL_BASE}/${file}: ${reason}")
    endif()
    file(RENAME "${path}.part" "${path}")
  endif()
  file(SIZE "${path}" actual_size)
  file(SHA256 "${path}" actual_sha256)
  if(NOT actual_size EQUAL size OR NOT actual_sha256 STREQUAL sha256)
    file(REMOVE "${path}")
    message(FATAL_ERROR
      "${file} does not match its pinned hash, so it is not built and was removed.\n"
      "  expected: sha256 ${sha256}, ${size} bytes\n"
      "  got:      sha256 ${actual_sha256}, ${actual_size} bytes\n"
      "Run scripts/deps to download it again from ${MHD_URL_BASE}.")
  endif()
endfunction()

function(mhd_fetch_all)
  mhd_fetch(${MHD_ORIG_FILE} ${MHD_ORIG_SHA256} ${MHD_ORIG_SIZE})
  mhd_fetch(${MHD_DEBIAN_FILE} ${MHD_DEBIAN_SHA256} ${MHD_DEBIAN_SIZE})
endfunction()

# cmake -P sources.cmake (what scripts/deps runs): fetch and check.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  mhd_fetch_all()
endif()
