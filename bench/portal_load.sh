#!/usr/bin/env bash
# Load on the captive portal as a program, from a customer namespace behind the box's LAN
# interface, with wrk (see bench/README.md): the login page for an unknown device and for one
# with a paused voucher (requests/s, p50, p99, ip processes per request), the live coin status
# polled once a second by 200 clients, the session API of a connected device under 200
# connections (requests/s, p50, p99, processes per request), and the idle portal's memory. Runs the optimised
# programs of the bench build inside the test sandbox:
#   cmake --preset bench && cmake --build --preset bench --target taluvex_portal taluvex_coin_fake
#   tests/support/sandbox bench/portal_load.sh [seconds per run, default 10]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
secs=${1:-10}
build=$root/build/bench
portal_bin=$build/services/portal/taluvex_portal
coin_bin=$build/tests/taluvex_coin_fake
db=/var/lib/taluvex/state.db
work=/run/portal-load
url=http://10.0.10.1

[ -f /run/.taluvex-sandbox ] || { echo "run it inside tests/support/sandbox" >&2; exit 2; }
mkdir -p "$work"

. "$root/bench/portal_box.sh"

TALUVEX_PORTAL_HOST=10.0.10.1 TALUVEX_PORTAL_PORT=80 "$portal_bin" > "$work/portal.out" 2>&1 &
portal_pid=$!
trap 'kill $portal_pid $coin_pid 2>/dev/null || true' EXIT
until curl -s -o /dev/null "$url/health"; do sleep 0.1; done
sleep 5

memory() {
  awk '/^Rss:/ {rss = $2} /^Pss:/ {pss = $2} END {printf "RSS %.1f MB, PSS %.1f MB\n", rss / 1024, pss / 1024}' \
    "/proc/$portal_pid/smaps_rollup"
}
echo "idle portal: $(memory), $(awk '/^Threads:/ {print $2}' "/proc/$portal_pid/status") threads"

# ip processes per request: every run of ip recorded for a while, through a wrapper bound over
# it (the wrapper's own cost stays out of the timed runs).
ip_per_request() {
  local path=$1 n=200
  : > "$work/ip.runs"
  cp /usr/sbin/ip "$work/real-ip"
  printf '#!/bin/sh\necho run >> %s/ip.runs\nexec %s/real-ip "$@"\n' "$work" "$work" > "$work/ip"
  chmod +x "$work/ip"
  mount --bind "$work/ip" /usr/sbin/ip
  for _ in $(seq $n); do "$work/real-ip" netns exec lan curl -s -o /dev/null "$url$path"; done
  umount /usr/sbin/ip
  echo "scale=2; $(wc -l < "$work/ip.runs") / $n" | bc
}

# wrk's requests/s, p50, p99 and any failure.
load() {
  local out
  out=$(ip netns exec lan wrk "$@")
  echo "$out" | awk '
    /Requests\/sec/ {rps = $2}
    /^ +50%/ {p50 = $2}
    /^ +99%/ {p99 = $2}
    /Non-2xx|Socket errors|timeout/ {err = err " " $0}
    END {printf "%s req/s, p50 %s, p99 %s%s\n", rps, p50, p99, (err == "" ? ", no error" : ";" err)}'
}

echo "/login, unknown device: $(load -t8 -c50 -d"${secs}s" --latency "$url/login"), ip per request $(ip_per_request /login)"

sqlite3 "$db" "INSERT INTO vouchers (code, mac, minutes_total, minutes_used, validity_minutes,
  created_at, first_used_at, last_seen_at, expires_at, status, source, paid_pesos, paid_coins,
  manual_pause) VALUES ('PAUSED22', '$client_mac', 60, 20, 120, 1, 1, 1,
  strftime('%s','now') + 86400, 'paused', 'vend', 5, 5, 1)"
echo "/login, paused voucher: $(load -t8 -c50 -d"${secs}s" --latency "$url/login"), ip per request $(ip_per_request /login)"

printf 'function delay()\n  return 1000\nend\n' > "$work/pace.lua"
echo "/api/status, 200 clients once a second: $(load -t8 -c200 -d"$((secs * 2))s" --latency -s "$work/pace.lua" "$url/api/status")"
sqlite3 "$db" "INSERT INTO vouchers (code, mac, minutes_total, minutes_used, validity_minutes,
  created_at, first_used_at, last_seen_at, expires_at, status, source, paid_pesos, paid_coins)
  VALUES ('ONLINE22', '$client_mac', 60, 20, 120, strftime('%s','now') - 600,
  strftime('%s','now') - 600, strftime('%s','now'), strftime('%s','now') + 86400, 'active',
  'vend', 5, 5)"
echo "/api/session, connected device, 200 connections: $(load -t8 -c200 -d"${secs}s" --latency "$url/api/session"), ip per request $(ip_per_request /api/session)"
echo "after the load: $(memory), $(awk '/^Threads:/ {print $2}' "/proc/$portal_pid/status") threads"
