#!/bin/sh
# Mends the symbols package cpack writes, so that it installs on a box as Debian's own do: the
# debug sections compressed (gdb reads them so; a quarter of the space on the SD card), the
# files 0644 like any data, and md5sums naming the installed paths (cpack's name the build
# tree, which dpkg --verify and lintian take for missing files). Installed-Size follows.
# With the compression "none" (a test build, where time matters more than size) the sections
# are left as they are.
#   dbgsym.sh PACKAGE.ddeb [COMPRESSION]
set -eu
ddeb=$1
compression=${2:-}
[ -n "$compression" ] || compression=gzip
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree="$work/tree"
dpkg-deb -R "$ddeb" "$tree"
find "$tree/usr" -type f -name '*.debug' | while IFS= read -r file; do
  if [ "$compression" != none ]; then
    objcopy --compress-debug-sections=zlib "$file"
  fi
  chmod 0644 "$file"
done
(cd "$tree" && find usr -type f -print | LC_ALL=C sort | xargs -r md5sum) >"$tree/DEBIAN/md5sums"
chmod 0644 "$tree/DEBIAN/md5sums"
size=$(du -k -s --apparent-size --exclude=DEBIAN "$tree" | cut -f1)
sed -i "s/^Installed-Size: .*/Installed-Size: $size/" "$tree/DEBIAN/control"
dpkg-deb --root-owner-group -Z"$compression" --build "$tree" "$ddeb" >/dev/null
