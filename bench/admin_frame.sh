#!/usr/bin/env bash
# The admin on the shared web frame, from client namespaces behind the box's LAN interface (see
# bench/README.md): idle memory; sign-ins one at a time (time, memory) beside the bare scrypt
# derivation; five sign-ins at once (peak RSS); 20 connections with a session on an /api/ row
# and on the last row of the table while two sign-ins a second run alongside (p99, and whether
# every sign-in succeeded); and the CPU per 1,000 requests of the first row, the last row and
# two rows with the same handler at both ends of the /api/ rows. The memory figures are taken
# again with glibc's mmap threshold pinned, which shows where the sign-ins' memory stays. Runs
# the optimised programs of the bench build inside the test sandbox:
#   cmake --preset bench && cmake --build --preset bench --target taluvex_admin taluvex_coin_fake
#   tests/support/sandbox bench/admin_frame.sh [seconds per run, default 10]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
secs=${1:-10}
build=$root/build/bench
admin_bin=$build/services/admin/taluvex_admin
coin_bin=$build/tests/taluvex_coin_fake
db=/var/lib/taluvex/state.db
work=/run/admin-frame-bench
box=10.0.10.1
url=http://$box:8080
signer=10.0.10.51

[ -f /run/.taluvex-sandbox ] || { echo "run it inside tests/support/sandbox" >&2; exit 2; }
mkdir -p "$work"

. "$root/bench/admin_box.sh"

export TALUVEX_FAKE_LOG=$work/commands.log
admin_pid=""
signing_pid=""
trap 'kill $admin_pid $signing_pid 2>/dev/null || true' EXIT

# The admin on 10.0.10.1:8080, with any further environment given as NAME=value.
start_admin() {
  env TALUVEX_ADMIN_HOST=$box TALUVEX_ADMIN_PORT=8080 "$@" "$admin_bin" > "$work/admin.out" 2>&1 &
  admin_pid=$!
  until ip netns exec lan curl -s -o /dev/null "$url/static/admin.css"; do sleep 0.1; done
}
stop_admin() {
  kill "$admin_pid" && wait "$admin_pid" || true
  admin_pid=""
}

status_kb() { awk -v key="$1:" '$1 == key {print $2}' "/proc/$admin_pid/status"; }
mb() { awk -v kb="$1" 'BEGIN {printf "%.1f MB", kb / 1024}'; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$admin_pid/stat"; }

# One sign-in from the signer's address: "<seconds> <cookie>" in one write, the cookie empty
# when it failed (its status line, or "no answer", then goes to refused.log).
sign_in() {
  local head=$work/head.$BASHPID took cookie
  took=$(ip netns exec lan curl -sS -o /dev/null -D "$head" --interface $signer \
    -w '%{time_total}' -H "Origin: $url" --data-raw "$password_form" "$url/login") || true
  cookie=$(sed -n 's/^[Ss]et-[Cc]ookie: *\(taluvex_admin_session=[^;]*\).*/\1/p' "$head" 2>/dev/null || true)
  if ! grep -qi '^location: /dashboard' "$head" 2>/dev/null; then
    cookie=""
    { head -n1 "$head" 2>/dev/null || echo "no answer"; } >> "$work/refused.log"
  fi
  rm -f "$head"
  echo "$took $cookie"
}

# Idle memory, five sign-ins one after the other, then five at once.
memory_figures() {
  sleep 5
  echo "idle: RSS $(mb "$(status_kb VmRSS)"), $(status_kb Threads) threads"
  local times="" took cookie i together=()
  for i in 1 2 3 4 5; do
    read -r took cookie < <(sign_in)
    [ -n "$cookie" ] || { echo "sign-in failed" >&2; exit 1; }
    times="$times $took"
    [ "$i" != 1 ] || echo "one sign-in: $took s; RSS after $(mb "$(status_kb VmRSS)"), peak $(mb "$(status_kb VmHWM)")"
  done
  echo "5 sign-ins one after the other: ${times# } s; RSS after $(mb "$(status_kb VmRSS)"), peak $(mb "$(status_kb VmHWM)")"
  local start
  start=$(date +%s.%N)
  for i in 1 2 3 4 5; do
    sign_in > "$work/together.$i" &
    together+=($!)
  done
  wait "${together[@]}"
  took=$(echo "$(date +%s.%N) - $start" | bc)
  echo "5 sign-ins at once: $(cat "$work"/together.* | awk 'NF == 2' | wc -l) of 5 signed in, each $(cut -d' ' -f1 "$work"/together.* | sort -n | tr '\n' ' ')s, all within $took s; peak RSS $(mb "$(status_kb VmHWM)"), RSS after $(mb "$(status_kb VmRSS)")"
}

# Requests/s, p50 and p99 of each wrk, the answers that were not 2xx and any socket error; the
# admin's CPU per 1,000 requests over them all. Arguments: the wrk runs, each one string
# "<namespace> <wrk arguments>", run at the same time.
load() {
  local before after i run pids=()
  before=$(cpu_ticks)
  i=0
  for run in "$@"; do
    # shellcheck disable=SC2086  # the run's words are wrk's arguments
    ip netns exec $run > "$work/wrk.$i" &
    pids+=($!)
    i=$((i + 1))
  done
  wait "${pids[@]}"
  after=$(cpu_ticks)
  cat "$work"/wrk.* | awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" '
    / requests in / {n += $1}
    /^ +50%/ {p50 = $2}
    /^ +99%/ {p99 = $2}
    /Socket errors/ {other = other ", socket errors:" substr($0, index($0, ":") + 1)}
    /Non-2xx/ {other = other ", " $NF " not 2xx/3xx"}
    /Requests\/sec/ {
      rps += $2
      line = line sep $2 " req/s, p50 " p50 ", p99 " p99 other
      sep = "; "
      other = ""
    }
    END {
      printf "%s", line
      if (n > 0) printf " (together %.0f req/s, CPU %.1f ms per 1,000 requests)", rps, ticks * 1000 / hz * 1000 / n
      printf "\n"
    }'
  rm -f "$work"/wrk.*
}

# Two sign-ins a second for the length of a run, each started on time whatever the last one
# took; one line per sign-in.
signing() {
  local end=$((SECONDS + secs))
  while [ $SECONDS -lt $end ]; do
    sign_in >> "$work/signing.log" &
    sleep 0.5
  done
  wait
}
under_sign_ins() {
  : > "$work/signing.log"
  : > "$work/refused.log"
  signing &
  signing_pid=$!
  local figures
  figures=$(load "$@")
  wait $signing_pid || true
  signing_pid=""
  echo "  $figures"
  sort -n "$work/signing.log" | awk '{n++; if (NF == 2) ok++; t[n] = $1} END {
    printf "  sign-ins alongside: %d of %d signed in, p50 %.3f s, max %.3f s\n",
      ok, n, t[int((n + 1) / 2)], t[n]}'
  [ ! -s "$work/refused.log" ] || echo "  refused sign-ins: $(tr -d '\r' < "$work/refused.log" | sort | uniq -c | tr -s ' ' | tr '\n' ';')"
}

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
for _ in 1 2 3; do
  start=$(date +%s.%N)
  openssl kdf -keylen 32 -kdfopt pass:password -kdfopt salt:0123456789abcdef -kdfopt n:16384 \
    -kdfopt r:8 -kdfopt p:1 SCRYPT > /dev/null
  kdf="${kdf:-} $(echo "$(date +%s.%N) - $start" | bc)"
done
echo "openssl kdf SCRYPT n=16384 r=8 p=1, a process each:$kdf s"

echo "== the admin as built"
start_admin
memory_figures
cookie=$(sign_in | cut -d' ' -f2)
cat > "$work/last_row.lua" <<EOF
wrk.method = "POST"
wrk.body = ""
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.headers["Origin"] = "$url"
wrk.headers["Cookie"] = "$cookie"
EOF
: > "$TALUVEX_FAKE_LOG"
w="-t2 -c10 -d${secs}s --latency"
api="$w -H Cookie:$cookie $url/api/wan-throughput"
last="$w -s $work/last_row.lua $url/wizard/done"
echo "GET /api/wan-throughput (row 7), session, 20 connections (10 each from .50 and .52), two sign-ins a second:"
under_sign_ins "lan wrk $api" "lan2 wrk $api"
echo "POST /wizard/done (row 110), session, 20 connections (10 each from .50 and .52), two sign-ins a second:"
under_sign_ins "lan wrk $last" "lan2 wrk $last"
echo "the same, 20 connections from .50 alone (the frame takes 16 from one address):"
under_sign_ins "lan wrk -t4 -c20 -d${secs}s --latency -H Cookie:$cookie $url/api/wan-throughput"
under_sign_ins "lan wrk -t4 -c20 -d${secs}s --latency -s $work/last_row.lua $url/wizard/done"

echo "without sign-ins, 20 connections (10 each from .50 and .52):"
for path in / /api/wan-throughput /api/system/pulse-finder-state; do
  run="$w -H Cookie:$cookie $url$path"
  echo "  GET $path: $(load "lan wrk $run" "lan2 wrk $run")"
done
echo "  POST /wizard/done: $(load "lan wrk $last" "lan2 wrk $last")"
echo "host commands the admin ran during the wrk runs: $(wc -l < "$TALUVEX_FAKE_LOG")"
echo "after the runs: RSS $(mb "$(status_kb VmRSS)"), peak $(mb "$(status_kb VmHWM)"), $(status_kb Threads) threads"
stop_admin

echo "== the same admin, glibc's mmap threshold pinned at 128 KiB"
start_admin GLIBC_TUNABLES=glibc.malloc.mmap_threshold=131072
memory_figures
stop_admin
echo "machine after: load $(cut -d' ' -f1-3 /proc/loadavg)"
