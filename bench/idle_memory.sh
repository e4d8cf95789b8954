#!/usr/bin/env bash
# The idle memory of the six services of a build, as the box runs them: five started by
# scripts/run (the box in network namespaces of its own, its state in a directory of the run),
# and the PPPoE supervisor beside them in the same namespaces (a box starts it when PPPoE is
# switched on; switched off, as here, it idles). For each: PSS, USS (private clean + private
# dirty) and RSS from /proc/PID/smaps_rollup, 5 s after the admin answers and again after a
# while idle. Runs inside the test sandbox, so that nothing of the run reaches this machine:
#   cmake --preset release && cmake --build --preset release
#   tests/support/sandbox bench/idle_memory.sh [seconds idle, default 60] [build dir]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
idle=${1:-60}
build=$(cd "${2:-$root/build/release}" && pwd)
work=/run/idle-memory

[ -f /run/.taluvex-sandbox ] || { echo "run it inside tests/support/sandbox" >&2; exit 2; }
mkdir -p "$work"

"$root/scripts/run" --build-dir "$build" > "$work/run.out" 2>&1 &
run_pid=$!
pppoe_pid=""
trap 'kill $pppoe_pid $run_pid 2>/dev/null || true; wait $run_pid 2>/dev/null || true' EXIT

started() {
  grep -q "the portal answers on" "$work/run.out" &&
    ip netns exec taluvex-box bash -c "exec 3<>/dev/tcp/10.0.10.1/8080" 2>/dev/null
}
until started; do
  kill -0 $run_pid 2>/dev/null || { echo "scripts/run ended:" >&2; cat "$work/run.out" >&2; exit 1; }
  sleep 0.2
done
run=$(sed -n 's/^taluvex-box: state of this run: //p' "$work/run.out")
units=$run/run/taluvex-stand-ins/units
portal=$(cat "$units/taluvex-portal.pid")
nsenter -t "$portal" -m -n -u "$build/services/pppoe/taluvex_pppoe" > "$work/pppoe.out" 2>&1 &
pppoe_pid=$!

services="taluvex-coin taluvex-api taluvex-session taluvex-portal taluvex-admin taluvex-pppoe"
pid_of() {
  if [ "$1" = taluvex-pppoe ]; then echo "$pppoe_pid"; else cat "$units/$1.pid"; fi
}

table() {
  echo "$1"
  echo "| service | PSS MB | USS MB | RSS MB |"
  echo "|---|---|---|---|"
  local name
  for name in $services; do
    awk -v name="$name" '/^Rss:/ {rss = $2} /^Pss:/ {pss = $2} /^Private_Clean:/ {pc = $2}
      /^Private_Dirty:/ {pd = $2}
      END {printf "| %s | %.1f | %.1f | %.1f |\n", name, pss / 1024, (pc + pd) / 1024, rss / 1024}' \
      "/proc/$(pid_of "$name")/smaps_rollup"
  done
}

sleep 5
table "5 s after start:"
sleep "$idle"
table "after $idle s more idle:"
