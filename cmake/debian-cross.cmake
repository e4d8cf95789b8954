# A cross build for another Debian architecture with Debian's own cross toolchain and the
# target's libraries installed beside the build machine's (multiarch, scripts/deps armhf).
# The including file sets CMAKE_SYSTEM_PROCESSOR and TALUVEX_CROSS_TRIPLET.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${TALUVEX_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TALUVEX_CROSS_TRIPLET}-g++)
# Headers and libraries of the target are in Debian's multiarch folders of the one root, so no
# sysroot: the triplet alone makes find_package and find_library look in /usr/lib/<triplet>.
set(CMAKE_LIBRARY_ARCHITECTURE ${TALUVEX_CROSS_TRIPLET})
# pkg-config would answer with the build machine's libraries.
set(ENV{PKG_CONFIG_LIBDIR}
    /usr/lib/${TALUVEX_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
