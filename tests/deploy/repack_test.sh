#!/usr/bin/env bash
# cpack's last step (deploy/repack.cmake and repack.sh) on a package of one small program with
# its symbols package: it runs the objcopy cpack is given (a cross build's, which reads the
# target's debug files), and where that objcopy fails, cpack fails and leaves no package, so
# that nothing half-made is installed or kept for a boot test. With the build machine's
# objcopy both packages come out.
#   repack_test.sh SOURCE_DIR
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

# An objcopy that splits debug info as cpack asks, and cannot compress what repack.sh gives it,
# as the build machine's cannot read an ARM program's debug file.
cat >"$work/objcopy" <<'EOT'
#!/bin/sh
case "$*" in *--compress-debug-sections*) echo "objcopy: cannot read $*" >&2; exit 1 ;; esac
exec objcopy "$@"
EOT
chmod +x "$work/objcopy"

mkdir "$work/project"
cat >"$work/project/CMakeLists.txt" <<EOT
cmake_minimum_required(VERSION 3.25)
project(probe C)
file(WRITE \${CMAKE_BINARY_DIR}/probe.c "int main(void) { return 0; }\n")
add_executable(probe \${CMAKE_BINARY_DIR}/probe.c)
install(TARGETS probe RUNTIME DESTINATION bin)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME probe)
set(CPACK_PACKAGE_CONTACT "probe <probe@taluvex.net>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_POST_BUILD_SCRIPTS $src/deploy/repack.cmake)
include(CPack)
EOT
cmake -S "$work/project" -B "$work/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$work/log" 2>&1 &&
  cmake --build "$work/build" >>"$work/log" 2>&1 || { cat "$work/log" >&2; exit 1; }

packages() { find "$work/out" -maxdepth 1 -name '*deb' -printf '%f\n' | sort | tr '\n' ' '; }
for objcopy in "$work/objcopy" objcopy; do
  rm -rf "$work/out"
  status=0
  cpack --config "$work/build/CPackConfig.cmake" -B "$work/out" \
    -D CPACK_OBJCOPY_EXECUTABLE="$(command -v "$objcopy")" >"$work/cpack.log" 2>&1 || status=$?
  if [ "$objcopy" = objcopy ]; then
    [ "$status" = 0 ] || { cat "$work/cpack.log" >&2; fail "cpack failed with the build machine's objcopy"; }
    [ "$(packages)" = "probe-dbgsym_0.1.1_$(dpkg --print-architecture).ddeb probe_0.1.1_$(dpkg --print-architecture).deb " ] ||
      fail "with the build machine's objcopy cpack made: $(packages)"
  else
    [ "$status" != 0 ] || fail "cpack succeeded although repack.sh's objcopy failed"
    [ -z "$(packages)" ] || fail "cpack left $(packages)although repack.sh's objcopy failed"
  fi
done
exit "$failed"
