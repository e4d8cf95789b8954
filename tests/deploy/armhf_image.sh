#!/usr/bin/env bash
# The Debian 12 armhf root the emulated boot test (deploy/boot_armhf) boots in qemu-system-arm:
# made once with mmdebstrap from the mirrors this machine's apt uses (apt runs natively, dpkg and
# the maintainer scripts under qemu-user) on a tmpfs, then kept under $TALUVEX_BOOT_CACHE
# (/var/cache/taluvex-tests/armhf) as a disk image, a kernel and an initrd. It holds
# everything the package depends on and recommends, so that installing the package in the
# guest needs no network. A root made from another package list is made again.
#   armhf_image.sh            make the image unless it is there
#   armhf_image.sh --check    exit 0 when it is there, 1 when it is not
set -euo pipefail
cache=${TALUVEX_BOOT_CACHE:-/var/cache/taluvex-tests}/armhf

# The box's host tools and libraries (the package's Depends and Recommends on armhf), the
# kernel the virt machine boots, and the guest agent the test drives the guest through.
PACKAGES=(
  systemd systemd-sysv dbus udev kmod initramfs-tools linux-image-armmp-lpae qemu-guest-agent
  nftables iproute2 dnsmasq network-manager iputils-ping sqlite3 procps init-system-helpers
  ppp pppoe
  libsqlite3-0 libspdlog1.10 libfmt9 libmicrohttpd12 libssl3 libgpiod2 libmnl0
  libcpp-httplib0.11 libstdc++6 libgcc-s1
)
stamp="${PACKAGES[*]}"

complete() { [ -e "$cache/complete" ] && [ "$(cat "$cache/complete")" = "$stamp" ]; }
if [ "${1:-}" = --check ]; then
  complete
  exit
fi

# The maintainer scripts are ARM programs: the kernel runs them through qemu-user once
# qemu-user-static's handler is registered, which a machine without systemd-binfmt never does.
register_qemu_arm() {
  local binfmt=/proc/sys/fs/binfmt_misc
  if [ ! -e "$binfmt/qemu-arm" ]; then
    [ -e "$binfmt/register" ] || mount -t binfmt_misc binfmt_misc "$binfmt"
    cat /usr/lib/binfmt.d/qemu-arm.conf >"$binfmt/register"
  fi
  grep -qx enabled "$binfmt/qemu-arm" ||
    { echo "FAIL: qemu-user's ARM handler is not enabled in $binfmt (scripts/deps armhf)" >&2; exit 1; }
}

if [ "${1:-}" != --inside ]; then
  for tool in mmdebstrap mkfs.ext4 qemu-img; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (scripts/deps test)" >&2; exit 1; }
  done
  [ "$(id -u)" = 0 ] || { echo "FAIL: the armhf root is made as root" >&2; exit 1; }
  mkdir -p "$cache"
  # One maker at a time (the lock is held on descriptor 9 by the namespace's process too); a
  # root left half-made is made again.
  exec 9>"$cache/lock"
  flock 9
  complete && exit 0
  register_qemu_arm
  # A mount namespace of its own: the root is made on a tmpfs, which costs no disk writes and
  # no syncs, and goes with the namespace however the make ends.
  exec unshare --mount --propagation private "$0" --inside
fi

sources=$(apt-get indextargets --format '$(SITE) $(RELEASE) $(COMPONENT)' 'Identifier: Packages' |
  awk '$2 ~ /^bookworm/ && !seen[$0]++ {print "deb " $0}')
[ -n "$sources" ] || { echo "FAIL: no Debian 12 mirror in this machine's apt sources" >&2; exit 1; }

rm -rf "$cache/complete" "$cache/root" "$cache/new"
mkdir -p "$cache/new"
work=$(mktemp -d)
trap 'umount "$work" 2>/dev/null; rmdir "$work"' EXIT
mount -t tmpfs -o size=6G tmpfs "$work"
root=$work/root
echo "making the Debian 12 armhf root (once)"
start=$SECONDS
# Every line of the log carries its time, so that the emulated steps' cost can be read from it.
stamp() { while IFS= read -r line; do printf '%(%T)T %s\n' -1 "$line"; done; }
# The initrd needs only what finds the root on the virt machine's virtio disk: listing it keeps
# its build short, and it is built once, at the end (armhf_image_setup.sh), instead of at the
# kernel's install and again at every trigger; update-initramfs is diverted to a no-op until
# then. Documentation and translations are left out. arch-test's check of the emulation is
# skipped: the handler is registered and checked above.
mmdebstrap --mode=root --arch=armhf --variant=apt --include="$(IFS=,; echo "${PACKAGES[*]}")" \
  --skip=check/qemu --verbose \
  --aptopt='APT::Install-Recommends "false"' --aptopt='Acquire::Languages "none"' \
  --dpkgopt='path-exclude=/usr/share/man/*' --dpkgopt='path-exclude=/usr/share/doc/*' \
  --dpkgopt='path-include=/usr/share/doc/*/copyright' --dpkgopt='path-exclude=/usr/share/locale/*' \
  --essential-hook='mkdir -p "$1/etc/initramfs-tools/conf.d"' \
  --essential-hook='printf "MODULES=list\nCOMPRESS=gzip\n" >"$1/etc/initramfs-tools/conf.d/virt"' \
  --essential-hook='printf "virtio_pci\nvirtio_blk\next4\n" >>"$1/etc/initramfs-tools/modules"' \
  --essential-hook='chroot "$1" dpkg-divert --local --rename --add /usr/sbin/update-initramfs' \
  --essential-hook='printf "#!/bin/sh\nexit 0\n" >"$1/usr/sbin/update-initramfs" && chmod 755 "$1/usr/sbin/update-initramfs"' \
  --customize-hook="$(dirname "$(readlink -f "$0")")/armhf_image_setup.sh \"\$1\"" \
  bookworm "$root" - <<<"$sources" 2>&1 | stamp >"$cache/mmdebstrap.log" ||
  { tail -30 "$cache/mmdebstrap.log" >&2; echo "FAIL: mmdebstrap (log: $cache/mmdebstrap.log)" >&2; exit 1; }
cp -L "$root/vmlinuz" "$cache/new/vmlinuz"
cp -L "$root/initrd.img" "$cache/new/initrd.img"
rm -f "$root/vmlinuz" "$root/vmlinuz.old" "$root/initrd.img" "$root/initrd.img.old"
mkfs.ext4 -q -L root -d "$root" "$cache/new/root.img" 2G >/dev/null
qemu-img convert -O qcow2 "$cache/new/root.img" "$cache/new/root.qcow2"
rm -f "$cache/new/root.img"
for file in vmlinuz initrd.img root.qcow2; do mv "$cache/new/$file" "$cache/$file"; done
rmdir "$cache/new"
echo "$stamp" >"$cache/complete"
echo "the armhf root is made ($((SECONDS - start)) s)"
