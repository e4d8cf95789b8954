#!/usr/bin/env bash
# GET /about with a session while 64 devices sign in over and over, each from an address of its
# own (10.0.10.100 to .163), against GET /about alone (see bench/README.md). Runs the optimised
# programs of the bench build inside the test sandbox:
#   cmake --preset bench && cmake --build --preset bench --target taluvex_admin taluvex_coin_fake
#   tests/support/sandbox bench/admin_login_burst.sh [seconds per run, default 10]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
secs=${1:-10}
work=/run/admin-login-burst-bench
. "$root/bench/admin_box.sh"
for i in $(seq 100 163); do ip -n lan addr add "10.0.10.$i/24" dev lan0; done

admin_pid=""
trap 'kill $admin_pid 2>/dev/null || true' EXIT
env TALUVEX_ADMIN_HOST=$box TALUVEX_ADMIN_PORT=8080 "$admin_bin" > "$work/admin.out" 2>&1 &
admin_pid=$!
until ip netns exec lan curl -s -o /dev/null "$url/static/admin.css"; do sleep 0.1; done

# One sign-in from $1; prints where it was sent.
sign_in() {
  ip netns exec lan curl -s -o /dev/null -w '%{redirect_url}\n' --interface "$1" \
    -H "Origin: $url" -d "$password_form" "$url/login"
}
cookie=$(ip netns exec lan curl -s -o /dev/null -c - -H "Origin: $url" -d "$password_form" \
  "$url/login" | awk '$6 == "taluvex_admin_session" {print $6 "=" $7}')
[ -n "$cookie" ] || { echo "no session" >&2; exit 1; }

# p50 and p99 of GET /about from 4 connections of 10.0.10.52 for the run.
about() {
  ip netns exec lan2 wrk -t1 -c4 -d"${secs}s" --latency -H "Cookie: $cookie" "$url/about" |
    awk '/^ +50%/ {p50 = $2} /^ +99%/ {p99 = $2} /Requests\/sec/ {rps = $2}
         /Non-2xx/ {bad = ", " $NF " not 2xx/3xx"}
         END {printf "%.0f req/s, p50 %s, p99 %s%s\n", rps, p50, p99, bad}'
}

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "GET /about alone: $(about)"
rm -f "$work"/signin.*
until=$(( $(date +%s) + secs ))
devices=()
for i in $(seq 100 163); do
  ( while [ "$(date +%s)" -lt "$until" ]; do sign_in "10.0.10.$i"; done > "$work/signin.$i" ) &
  devices+=($!)
done
echo "GET /about during the sign-ins: $(about)"
wait "${devices[@]}"
cat "$work"/signin.* | sort | uniq -c | awk '{printf "sign-ins answered %s: %d\n", $2, $1}'
echo "admin after the runs: RSS $(awk '$1 == "VmRSS:" {printf "%.1f MB", $2 / 1024}' /proc/$admin_pid/status)"
echo "machine after: load $(cut -d' ' -f1-3 /proc/loadavg)"
