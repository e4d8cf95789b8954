#!/usr/bin/env bash
# The admin's Customization page on the box, from the client namespace behind the box's LAN
# interface (see bench/README.md): the admin's memory through a 16 MiB banner upload and a
# 3 MiB profile import; GET /customization and the preview under wrk (p50, p99); the reads of
# the state database one page render makes (counted under callgrind: statements on the kept
# read connection and connections opened); a profile export with a 1 MiB banner, its time and
# the admin's peak memory. Runs the optimised programs of the bench build inside the test
# sandbox:
#   cmake --preset bench && cmake --build --preset bench --target taluvex_admin taluvex_coin_fake taluvex_portal
#   tests/support/sandbox bench/admin_custom.sh [seconds per wrk run, default 10]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
secs=${1:-10}
work=/run/admin-custom-bench
MiB=$((1024 * 1024))
. "$root/bench/admin_box.sh"
sqlite3 "$db" "INSERT INTO config (key, value, updated_at) VALUES ('portal_business_name', 'Corner Shop', 1)
  ON CONFLICT(key) DO UPDATE SET value = excluded.value"

export TALUVEX_FAKE_LOG=$work/commands.log
trap 'kill $admin_pid 2>/dev/null || true' EXIT
stop_admin() { kill "$admin_pid"; wait "$admin_pid" 2>/dev/null || true; admin_pid=""; }
fetch() { ip netns exec lan curl -sS -H "Cookie: $cookie" -H "Origin: $url" "$@"; }

# A file of n bytes that begins with the PNG signature.
png_of() { { printf '\x89PNG\r\n\x1a\n'; head -c $(($2 - 8)) /dev/urandom; } > "$1"; }

start_admin
cookie=$(cookie_of lan)
fetch -o /dev/null "$url/customization"
png_of "$work/small.png" 1000
fetch -o /dev/null -F "banner=@$work/small.png;filename=small.png" "$url/customization/banner/upload"

# The peak resident size starts again from the current one (the sign-in's scrypt alone takes
# 16 MiB, more than any page).
reset_peak() { echo 5 > "/proc/$admin_pid/clear_refs"; }
# Uploads: what the admin's memory grows by, resident now and at its peak meanwhile.
grown() {
  reset_peak
  local rss=$(status_kb VmRSS) hwm=$(status_kb VmHWM)
  local answer
  answer=$(fetch -w ' %{http_code} %{time_total} s' "${@:2}")
  echo "$1: answer ${answer//$'\n'/ }; RSS +$(mb $(($(status_kb VmRSS) - rss))), peak +$(mb $(($(status_kb VmHWM) - hwm)))"
}
png_of "$work/big.png" $((16 * MiB - 4096))
grown "banner of 16 MiB - 4 KiB (cap 1 MiB)" -F "banner=@$work/big.png;filename=big.png" \
  "$url/customization/banner/upload"
# A profile of exactly 3 MiB that parses: its one long text is padding.
prefix='{"taluvex_portal_profile": true, "version": 1, "padding": "'
{ printf '%s' "$prefix"; head -c $((3 * MiB - ${#prefix} - 2)) /dev/zero | tr '\0' x; printf '"}'; } \
  > "$work/profile.json"
grown "profile of 3 MiB (cap 3 MiB)" -o /dev/null -F "profile=@$work/profile.json;filename=p.json" \
  "$url/customization/import"
# The same size as the banner's Base64 text, which is kept and decoded (to more than the
# banner's cap: then skipped).
prefix='{"taluvex_portal_profile": true, "banner": {"data_base64": "'
{ printf '%s' "$prefix"; png_of /dev/stdout $((3 * MiB)) | base64 -w0 | head -c $((3 * MiB - ${#prefix} - 3)) || true
  printf '"}}'; } > "$work/banner_profile.json"
grown "profile of 3 MiB, all banner (cap 3 MiB)" -o /dev/null \
  -F "profile=@$work/banner_profile.json;filename=p.json" "$url/customization/import"

# The page and the preview under load.
for target in /customization /customization/preview "/customization/preview?accent=%23ff0000&title=Shop"; do
  ip netns exec lan wrk -t1 -c2 -d"${secs}s" --latency -H "Cookie: $cookie" "$url$target" > "$work/wrk.out"
  echo "GET $target: $(grep -E 'Requests/sec' "$work/wrk.out" | tr -s ' ')," \
    "$(grep -E '^ +50%' "$work/wrk.out" | tr -s ' '), $(grep -E '^ +99%' "$work/wrk.out" | tr -s ' ')"
  grep -E 'Non-2xx|Socket errors' "$work/wrk.out" || true
done

# Export with a 1 MiB banner live.
png_of "$work/mib.png" "$MiB"
fetch -o /dev/null -F "banner=@$work/mib.png;filename=mib.png" "$url/customization/banner/upload"
fetch -o /dev/null -X POST "$url/customization/banner/confirm"
reset_peak
hwm=$(status_kb VmHWM); rss=$(status_kb VmRSS)
for i in 1 2 3 4 5; do
  fetch -o "$work/export.json" -w "export $i: %{time_total} s, %{size_download} bytes\n" "$url/customization/export"
done
echo "export: RSS $(mb "$rss") before, peak +$(mb $(($(status_kb VmHWM) - hwm))) over the five"
stop_admin

# Database reads of one render, counted by callgrind over 10 renders after a warm-up: the
# statements run on the kept read connection and the connections opened.
start_admin valgrind --tool=callgrind --compress-strings=no --compress-pos=no \
  --callgrind-out-file="$work/callgrind.out"
cookie=$(cookie_of lan)
# The calls of a function in a callgrind dump: the sum of the "calls=" lines under its "cfn=".
callgrind_calls() {
  awk -v name="$2" '
    /^cfn=/ { wanted = index($0, name) > 0; next }
    /^calls=/ { if (wanted) { split($1, a, "="); total += a[2] }; wanted = 0; next }
    END { print total + 0 }' "$1"
}
count_renders() {
  fetch -o /dev/null "$url$1"
  callgrind_control -z "$admin_pid" > /dev/null
  for _ in $(seq 10); do fetch -o /dev/null "$url$1"; done
  callgrind_control -d "$admin_pid" > /dev/null
  local out
  out=$(ls -t "$work"/callgrind.out* | head -1)
  echo "GET $1, 10 renders: $(callgrind_calls "$out" 'taluvex::db::SharedRead::SharedRead(')" \
    "statements on the kept read connection, $(callgrind_calls "$out" 'taluvex::db::open_db(')" \
    "connections opened; the statements by caller:"
  awk -v name='taluvex::db::SharedRead::SharedRead(' '
    /^fn=/ { caller = substr($0, 4) }
    /^cfn=/ { wanted = index($0, name) > 0; next }
    /^calls=/ { if (wanted) { split($1, a, "="); by[caller] += a[2] }; wanted = 0; next }
    END { for (c in by) printf "  %4d  %s\n", by[c], substr(c, 1, 110) }' "$out" | sort -rn
}
count_renders /customization
count_renders /customization/preview
stop_admin
