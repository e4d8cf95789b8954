#!/bin/sh
# Packs a package cpack wrote again, so that it installs on a box as Debian's own do.
# The main package: compressed with xz.
# The symbols package (.ddeb): its debug sections compressed (gdb reads them so; a third of
# the space on the SD card), its files 0644 like any data, md5sums naming the installed paths
# (cpack's name the build tree, which dpkg --verify and lintian take for missing files), its
# documents those of the main package (a link, as Debian's symbols packages have them), and
# Installed-Size to match; its content is compressed already, so gzip at its fastest packs it.
# With the compression "none" (a test build, where time matters more than size) nothing is
# compressed. OBJCOPY names the objcopy that reads the package's architecture (a cross
# build's); the build machine's by default.
#   [OBJCOPY=...] repack.sh PACKAGE [COMPRESSION]
set -eu
package=$1
compression=${2:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree="$work/tree"
dpkg-deb -R "$package" "$tree"
case "$package" in
  *.ddeb)
    find "$tree/usr" -type f -name '*.debug' | while IFS= read -r file; do
      if [ "$compression" != none ]; then
        "${OBJCOPY:-objcopy}" --compress-debug-sections=zlib "$file"
      fi
      chmod 0644 "$file"
    done
    main=$(sed -n 's/^Depends: \([^ ]*\) .*/\1/p' "$tree/DEBIAN/control")
    mkdir -p "$tree/usr/share/doc"
    ln -s "$main" "$tree/usr/share/doc/$(sed -n 's/^Package: //p' "$tree/DEBIAN/control")"
    (cd "$tree" && find usr -type f -print | LC_ALL=C sort | xargs -r md5sum) >"$tree/DEBIAN/md5sums"
    chmod 0644 "$tree/DEBIAN/md5sums"
    size=$(du -k -s --apparent-size --exclude=DEBIAN "$tree" | cut -f1)
    sed -i "s/^Installed-Size: .*/Installed-Size: $size/" "$tree/DEBIAN/control"
    [ "$compression" = none ] || compression="gzip -z1"
    ;;
  *)
    [ "$compression" = none ] || compression=xz
    ;;
esac
# shellcheck disable=SC2086 # "gzip -z1" is two words
dpkg-deb --root-owner-group -Z$compression --build "$tree" "$package" >/dev/null
