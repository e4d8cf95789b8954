#!/usr/bin/env bash
# Every unit of deploy/ as installed passes `systemd-analyze verify` (with its program in
# place), and the coin unit's exposure under `systemd-analyze security --offline` is 3.0 or
# lower. A reload signals the main process alone, the units whose program re-reads its state
# on SIGHUP can be reloaded, and no unit may write the whole of /, /usr, /var or /run.
# Skipped (77) only where systemd-analyze is not installed.
#   units_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "systemd-analyze is not installed (package systemd): skipped"
  exit 77
fi
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
DESTDIR="$root" cmake --install "$build" --prefix /usr >/dev/null
# verify resolves what the units name (multi-user.target, ...) below the same root.
for dir in /usr/lib/systemd/system /lib/systemd/system; do
  if [ -d "$dir" ]; then
    cp -an "$dir/." "$root/usr/lib/systemd/system/"
    break
  fi
done

# Tools of the base system that units call (the kill of ExecReload), taken from this machine.
for tool in /bin/kill; do
  mkdir -p "$root$(dirname "$tool")"
  cp "$tool" "$root$tool"
done

failed=0
for unit in "$src"/deploy/*.service "$src"/deploy/*.socket "$src"/deploy/*.timer; do
  [ -e "$unit" ] || continue
  installed="$root/usr/lib/systemd/system/$(basename "$unit")"
  if [ ! -f "$installed" ]; then
    echo "FAIL: $(basename "$unit") is not installed" >&2
    failed=1
    continue
  fi
  # verify exits 0 on unknown keys and bad values: any word from it is a failure.
  if ! out=$(systemd-analyze verify --root="$root" "$installed" 2>&1) || [ -n "$out" ]; then
    echo "FAIL: systemd-analyze verify $(basename "$unit"):" >&2
    echo "$out" >&2
    failed=1
  fi
done

# In the PPPoE unit every session's pppd shares the control group, and to pppd the reload
# signal means hang up: a reload names the main process.
for unit in "$src"/deploy/*.service; do
  while read -r reload; do
    [[ "$reload" == *'$MAINPID'* ]] ||
      { echo "FAIL: $(basename "$unit"): ExecReload=$reload signals more than the main process" >&2; failed=1; }
  done < <(sed -n 's/^ExecReload=//p' "$unit")
  while read -r paths; do
    for path in $paths; do
      case "${path#-}" in
        / | /usr | /var | /run | /etc)
          echo "FAIL: $(basename "$unit") makes all of ${path#-} writable" >&2
          failed=1
          ;;
      esac
    done
  done < <(sed -n 's/^ReadWritePaths=//p' "$unit")
done
# The portal rebuilds its shaping state and the PPPoE supervisor re-reads its accounts on SIGHUP.
for unit in taluvex-portal.service taluvex-pppoe.service; do
  grep -qx 'ExecReload=/bin/kill -HUP $MAINPID' "$src/deploy/$unit" ||
    { echo "FAIL: $unit cannot be reloaded (no ExecReload=/bin/kill -HUP \$MAINPID)" >&2; failed=1; }
done

# Exposure 3.0 and lower: the threshold is in tenths.
if ! systemd-analyze security --offline=true --threshold=30 \
    "$root/usr/lib/systemd/system/taluvex-coin.service" >"$root/security.txt" 2>&1; then
  cat "$root/security.txt" >&2
  echo "FAIL: taluvex-coin.service is exposed above 3.0" >&2
  failed=1
fi
tail -n 1 "$root/security.txt"
exit "$failed"
