#!/usr/bin/env bash
# The first-boot gate under load (see bench/README.md): GET / from 20 connections (10 each from
# 10.0.10.50 and 10.0.10.52), every request reading the wizard flag afresh on the admin's kept
# read connection, on a finished box (302 /login) and on a pending one (302 /wizard); and the
# welcome page's render. Runs the optimised programs of the bench build inside the test sandbox:
#   cmake --preset bench && cmake --build --preset bench --target taluvex_admin taluvex_coin_fake
#   tests/support/sandbox bench/admin_wizard.sh [seconds per run, default 10]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
secs=${1:-10}
work=/run/admin-wizard-bench
. "$root/bench/admin_box.sh"

admin_pid=""
trap 'kill $admin_pid 2>/dev/null || true' EXIT
env TALUVEX_ADMIN_HOST=$box TALUVEX_ADMIN_PORT=8080 "$admin_bin" > "$work/admin.out" 2>&1 &
admin_pid=$!
until ip netns exec lan curl -s -o /dev/null "$url/static/admin.css"; do sleep 0.1; done

location() { ip netns exec lan curl -s -o /dev/null -w '%{redirect_url}' "$url$1"; }
set_flag() { sqlite3 "$db" "UPDATE config SET value = '$1' WHERE key = 'wizard_completed'"; }

# Requests/s, p50, p99 and the answers that were not 2xx/3xx of two wrk runs at once, one from
# each client namespace.
twenty() {
  ip netns exec lan wrk -t2 -c10 -d"${secs}s" --latency "$url$1" > "$work/wrk.1" &
  local one=$!
  ip netns exec lan2 wrk -t2 -c10 -d"${secs}s" --latency "$url$1" > "$work/wrk.2"
  wait $one
  cat "$work"/wrk.* | awk '
    /^ +50%/ {p50 = $2}
    /^ +99%/ {p99 = $2}
    /Non-2xx/ {bad = bad ", " $NF " not 2xx/3xx"}
    /Requests\/sec/ {rps += $2; line = line sep "p50 " p50 ", p99 " p99; sep = "; "}
    END {printf "%.0f req/s together; %s%s\n", rps, line, bad}'
  rm -f "$work"/wrk.*
}

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "GET / finished box ($(location /)): $(twenty /)"
set_flag 0
echo "flag cleared by another process; the next GET / answers $(location /)"
echo "GET / pending box ($(location /)): $(twenty /)"
echo "GET /wizard/welcome pending box (the sign-in form): $(twenty /wizard/welcome)"
echo "admin after the runs: RSS $(awk '$1 == "VmRSS:" {printf "%.1f MB", $2 / 1024}' /proc/$admin_pid/status)"
echo "machine after: load $(cut -d' ' -f1-3 /proc/loadavg)"
