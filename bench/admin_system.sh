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

env TALUVEX_ADMIN_HOST=$box TALUVEX_ADMIN_PORT=8080 "$admin_bin" > "$work/admin.out" 2>&1 &
admin_pid=$!
loop_pid=""
trap 'kill $admin_pid $loop_pid 2>/dev/null || true' EXIT
until ip netns exec lan curl -s -o /dev/null "$url/static/admin.css"; do sleep 0.1; done

cookie_of() {
  ip netns exec "$1" curl -sS -o /dev/null -D - --interface "$2" -H "Origin: $url" \
    --data-raw "$password_form" "$url/login" |
    sed -n 's/^[Ss]et-[Cc]ookie: *\(taluvex_admin_session=[^;]*\).*/\1/p'
}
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

programs() {
  grep -o 'execve("[^"]*"' "$1" | sed 's/execve("//; s/"$//' | xargs -r -n1 basename | sort | uniq -c | tr -s ' \n' ' '
}
strace -f -qq -z -e trace=execve -o "$work/strace.load" -p "$admin_pid" &
tracer=$!
sleep 1
load_system '' > /dev/null
sleep 0.5
kill -INT "$tracer"; wait "$tracer" 2>/dev/null || true
echo "processes of one load, by program: $(programs "$work/strace.load")"

pollers() {
  ip netns exec lan wrk -t2 -c10 -d"${secs}s" --latency -H "Cookie: $cookie" "$url/about" > "$work/wrk.1" &
  local one=$!
  ip netns exec lan2 wrk -t2 -c10 -d"${secs}s" --latency -H "Cookie: $cookie2" "$url/about" > "$work/wrk.2" &
  wait $one $!
  cat "$work"/wrk.* | awk '
    /^ +50%/ {p50 = $2}
    /^ +99%/ {p99 = $2}
    /Non-2xx/ {other = other ", " $NF " not 2xx"}
    /Socket errors/ {other = other ", socket errors:" substr($0, index($0, ":") + 1)}
    /Requests\/sec/ {printf "%s%s req/s, p50 %s, p99 %s%s", sep, $2, p50, p99, other; sep = "; "; other = ""}
    END {printf "\n"}'
}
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
