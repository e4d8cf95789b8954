#!/usr/bin/env bash
# The admin's network page on a full box, from the client namespace behind the box's LAN
# interface (see bench/README.md): 100 sub-vendo segments, 2,000 lease lines, 500 address
# reservations and 1,000 neighbour entries. GET /network under wrk -t2 -c4 (p50, p99), the
# database connections and the processes one render opens (with 100 segments and with 1), the
# admin's memory; then one segment add on the box with 100 segments, its time and the processes
# it started, by program. NetworkManager and systemd are the tests' stand-ins (their calls are
# logged), nft is real. Runs the optimised programs of the bench build inside the test sandbox:
#   cmake --preset bench && cmake --build --preset bench --target taluvex_admin taluvex_coin_fake
#   tests/support/sandbox bench/network_page.sh [seconds per wrk run, default 10]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
secs=${1:-10}
work=/run/network-page-bench
. "$root/bench/admin_box.sh"

{
  echo "BEGIN;"
  echo "CREATE TABLE IF NOT EXISTS address_reservations (id INTEGER PRIMARY KEY AUTOINCREMENT,
    mac TEXT NOT NULL, ip TEXT NOT NULL, label TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL);
    CREATE UNIQUE INDEX IF NOT EXISTS idx_address_res_mac ON address_reservations(mac);
    CREATE UNIQUE INDEX IF NOT EXISTS idx_address_res_ip ON address_reservations(ip);"
  # 100 segments, VLAN 11 to 110, some with their own pool and caps.
  for vlan in $(seq 11 110); do
    echo "INSERT INTO remote_vendos (vlan, subnet, created_at, pool_start_octet, pool_end_octet,
      bw_per_client_down_kbps) VALUES ($vlan, '10.0.$vlan.0/24', 1,
      $((vlan % 2 ? 50 : 100)), 200, $((vlan % 3 ? 5000 : 1500)));"
  done
  # 500 reservations: 100 on the LAN, 400 on the first segments.
  for i in $(seq 0 499); do
    if [ "$i" -lt 100 ]; then ip="10.0.10.$((i + 2))"; else ip="10.0.$((11 + (i - 100) / 200)).$(((i - 100) % 200 + 2))"; fi
    printf "INSERT INTO address_reservations (mac, ip, label, created_at, updated_at) VALUES
      ('02:00:00:00:%02x:%02x', '%s', 'device %d', 1, 1);\n" $((i / 256)) $((i % 256)) "$ip" "$i"
  done
  echo "COMMIT;"
} | sqlite3 "$db"

# 2,000 lease lines: 150 in the LAN's pool, the rest on the segments.
mkdir -p /var/lib/misc
for i in $(seq 0 1999); do
  if [ "$i" -lt 150 ]; then ip="10.0.10.$((100 + i))"; else ip="10.0.$((11 + (i - 150) / 20)).$((100 + (i - 150) % 20))"; fi
  printf '%d 02:01:00:00:%02x:%02x %s host%d *\n' $((2000000000 + i)) $((i / 256)) $((i % 256)) "$ip" "$i"
done > /var/lib/misc/dnsmasq.leases

# 1,000 neighbour entries: 250 on the LAN and 250 on each of three segments' interfaces.
for vlan in 11 12 13; do
  ip link add "eth0.$vlan" type veth peer name "eth0.$vlan-p"
  ip addr add "10.0.$vlan.1/24" dev "eth0.$vlan"
  ip link set "eth0.$vlan" up
done
{
  for i in $(seq 0 249); do
    printf 'neigh replace 10.0.10.%d lladdr 02:02:00:00:00:%02x dev eth1 nud reachable\n' $((i + 2)) $((i % 256))
    for vlan in 11 12 13; do
      printf 'neigh replace 10.0.%d.%d lladdr 02:02:00:%02x:00:%02x dev eth0.%d nud reachable\n' \
        "$vlan" $((i + 2)) "$vlan" $((i % 256)) "$vlan"
    done
  done
} > "$work/neigh.batch"
ip -batch "$work/neigh.batch"

export TALUVEX_FAKE_LOG=$work/commands.log
: > "$TALUVEX_FAKE_LOG"
trap 'kill $admin_pid 2>/dev/null || true' EXIT
start_admin
cookie=$(cookie_of lan)

# The page is whole: 100 segment rows.
rows=$(ip netns exec lan curl -sS -H "Cookie: $cookie" "$url/network" | grep -c 'id="segment-[0-9]')
echo "segment rows on the page: $rows"

# Twenty renders under strace: the state database opened (its main file; a worker thread
# keeps its connection, so only a thread's first render opens one), and the programs run.
traced() {
  local log=$work/strace.$1
  strace -f -qq -z -e trace=openat,execve -o "$log" -p "$admin_pid" &
  local tracer=$!
  sleep 1
  for _ in $(seq 20); do
    ip netns exec lan curl -sS -o /dev/null -H "Cookie: $cookie" "$url/network"
  done
  sleep 0.5
  kill -INT "$tracer"; wait "$tracer" 2>/dev/null || true
  echo "$1, 20 renders: database opens $(grep -c "openat(.*${db}\", " "$log" || true)," \
    "programs run: $(programs "$log")"
}
traced "100 segments"

echo "idle before load: RSS $(mb "$(status_kb VmRSS)")"
if [ -n "${PERF:-}" ]; then perf record -g -o "$work/perf.data" -p "$admin_pid" -- sleep "$secs" & perf_pid=$!; fi
ip netns exec lan wrk -t2 -c4 -d"${secs}s" --latency -H "Cookie: $cookie" "$url/network" > "$work/wrk.out"
if [ -n "${PERF:-}" ]; then wait "$perf_pid"; perf report -i "$work/perf.data" --no-children --stdio 2>/dev/null | grep -E '^ +[0-9.]+%' | head -25 || true; fi
grep -E 'Requests/sec|^ +(50|99)%|Non-2xx|Socket errors' "$work/wrk.out"
echo "after load: RSS $(mb "$(status_kb VmRSS)"), peak $(mb "$(status_kb VmHWM)")"

# One segment add on the box with 100 segments, timed alone; then another under strace for
# the programs it starts (strace slows every process start, so that one is not timed).
segment_add() {
  ip netns exec lan curl -sS -o /dev/null -D "$work/add.head" -w "$2" \
    -H "Cookie: $cookie" -H "Origin: $url" --data-raw "vlan_id=$1" "$url/network/segment/add"
  echo "answer $(sed -n 's/^[Ll]ocation: *//p' "$work/add.head" | tr -d '\r')"
}
: > "$TALUVEX_FAKE_LOG"
segment_add 200 'segment add: %{time_total} s, '
echo "stand-in calls: $(cut -f1-3 "$TALUVEX_FAKE_LOG" | tr '\t' ' ' | sort | uniq -c | tr -s ' \n' ' ')"
strace -f -qq -z -e trace=execve -o "$work/strace.add" -p "$admin_pid" &
tracer=$!
sleep 1
segment_add 201 ''
sleep 0.5
kill -INT "$tracer"; wait "$tracer" 2>/dev/null || true
echo "programs run by the add: $(programs "$work/strace.add")"

# The same render with one segment.
sqlite3 "$db" "DELETE FROM remote_vendos WHERE vlan <> 11"
traced "1 segment"
