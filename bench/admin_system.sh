#!/usr/bin/env bash
# The admin's System page (see bench/README.md): one GET /system, its time and the processes it
# starts by program (strace), with stand-ins for systemctl, nmcli and ping that answer at once;
# then a cheap admin page (GET /about) under 20 concurrent pollers, 10 each from two client
# namespaces behind the box's LAN, first alone, then while a third client loads /system in a
# loop: p50 and p99 of the pollers. Runs the optimised programs of the bench build inside the
# test sandbox:
#   cmake --preset bench && cmake --build --preset bench --target taluvex_admin taluvex_coin_fake
#   tests/support/sandbox bench/admin_system.sh [seconds per run, default 10]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
secs=${1:-10}
work=/run/admin-system-bench
. "$root/bench/admin_box.sh"

# The stand-ins answer at once: five unit states, a DHCP WAN, a reachable internet.
export TALUVEX_FAKE_DIR=$work/fake TALUVEX_FAKE_LOG=$work/commands.log
mkdir -p "$TALUVEX_FAKE_DIR"
printf 'active\nactive\nactive\nactive\nactive\n' > "$TALUVEX_FAKE_DIR/systemctl.out"
cat > "$TALUVEX_FAKE_DIR/nmcli.sh" <<'SH'
case "$*" in
  "-t -f NAME,DEVICE connection show --active") echo "taluvex-wan-dhcp:eth0";;
  "-g IP4.ADDRESS,IP4.GATEWAY,IP4.DNS device show eth0") printf '192.168.1.50/24\n192.168.1.1\n8.8.8.8\n';;
  "-g IP4.ADDRESS device show eth0") echo "192.168.1.50/24";;
  "-g GENERAL.STATE device show eth0") echo "100 (connected)";;
  "connection show "*) exit 10;;
esac
exit 0
SH
: > "$TALUVEX_FAKE_LOG"

loop_pid=""
trap 'kill $admin_pid $loop_pid 2>/dev/null || true' EXIT
start_admin
cookie=$(cookie_of lan 10.0.10.50)
cookie2=$(cookie_of lan2 10.0.10.52)
cookie_loader=$(cookie_of lan $signer)
load_system() {
  ip netns exec lan curl -sS -o /dev/null --interface $signer -H "Cookie: $cookie_loader" \
    -w "$1" "$url/system"
}

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
load_system '' > /dev/null
times=$(for _ in $(seq 9); do load_system '%{time_total}\n'; done | sort -n | tr '\n' ' ')
echo "GET /system, 9 loads (s, sorted): $times"
: > "$TALUVEX_FAKE_LOG"
load_system '' > /dev/null
echo "stand-in calls of one load: $(cut -f1-2 "$TALUVEX_FAKE_LOG" | tr '\t' ' ' | sort | uniq -c | tr -s ' \n' ' ')"

strace -f -qq -z -e trace=execve -o "$work/strace.load" -p "$admin_pid" &
tracer=$!
sleep 1
load_system '' > /dev/null
sleep 0.5
kill -INT "$tracer"; wait "$tracer" 2>/dev/null || true
echo "processes of one load, by program: $(programs "$work/strace.load")"

echo "GET /about, 20 connections (10 each from .50 and .52), alone:"
echo "  $(pollers)"
: > "$TALUVEX_FAKE_LOG"
( while :; do load_system '' > /dev/null; done ) &
loop_pid=$!
echo "GET /about, the same, while .51 loads /system in a loop:"
echo "  $(pollers)"
kill $loop_pid; wait $loop_pid 2>/dev/null || true
loop_pid=""
echo "/system loads during that run: $(grep -c 'is-active' "$TALUVEX_FAKE_LOG")"
