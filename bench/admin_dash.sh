#!/usr/bin/env bash
# The admin's dashboard and traffic polls on a full box, from the client namespaces behind the
# box's LAN interface (see bench/README.md): 1,000 shaped clients (200 on the LAN, 40 on each
# of 20 segments) with their HTB classes and u32 filters, neighbour entries, leases, vouchers
# or grants, authorized-set elements and tether counters, besides 48 unshaped LAN devices and
# a board per segment. Measures the processes (tc, nft, ip) one traffic poll and one metadata
# refresh start, with 20 segments and with 2; the refresh's time and the admin's RSS while it
# reads the conntrack table, with no entry and with 65,536 real ones; and
# GET /api/network-status and GET /api/traffic under 20 connections with a session (p50, p90,
# p99), the status poll again with its commands made cheap; with PERF=1 a profile of the
# traffic run.
# Runs the optimised programs of the bench build inside the test sandbox:
#   cmake --preset bench && cmake --build --preset bench --target taluvex_admin taluvex_coin_fake
#   tests/support/sandbox bench/admin_dash.sh [seconds per wrk run, default 20]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
secs=${1:-20}
work=/run/admin-dash-bench
. "$root/bench/admin_box.sh"

export TALUVEX_FAKE_LOG=$work/commands.log
: > "$TALUVEX_FAKE_LOG"
admin_pid=""
sampler_pid=""
trap 'kill $admin_pid $sampler_pid 2>/dev/null || true' EXIT
segments=$(seq 11 30)
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"

# --- the box -------------------------------------------------------------------------------

# Client k (0 to 999): the LAN's .53 to .252 for the first 200, then 40 a segment at .100 to
# .139. Lines "<ip> <mac> <vlan or 0> <class minor in hex> <interface> <upload parent class>".
# (The loops here start no process for a line: the machine may be loaded.)
clients=$work/clients
for k in $(seq 0 999); do
  if [ "$k" -lt 200 ]; then
    printf '10.0.10.%d 02:aa:00:00:%02x:%02x 0 %x eth1 1:1\n' $((53 + k)) $((k / 256)) $((k % 256)) $((53 + k))
  else
    vlan=$((11 + (k - 200) / 40)) octet=$((100 + (k - 200) % 40))
    printf '10.0.%d.%d 02:aa:00:00:%02x:%02x %d %x eth0.%d 1:%x\n' "$vlan" "$octet" $((k / 256)) \
      $((k % 256)) "$vlan" $((((vlan - 10) << 8) | octet)) "$vlan" $(((vlan - 10) << 8))
  fi
done > "$clients"

# The segments' interfaces: no 802.1Q here, so each is a veth named as the VLAN's would be.
for vlan in $segments; do
  ip link add "eth0.$vlan" type veth peer name "eth0.$vlan-p"
  ip addr add "10.0.$vlan.1/24" dev "eth0.$vlan"
  ip link set "eth0.$vlan-p" up
  ip link set "eth0.$vlan" up
done

# Neighbours (permanent, so that the table's garbage collector leaves them) and leases: every
# client, 48 unshaped LAN devices, and each segment's board at its recorded address.
{
  while read -r ip mac _ _ iface _; do
    echo "neigh replace $ip lladdr $mac dev $iface nud permanent"
  done < "$clients"
  for i in $(seq 2 49); do
    printf 'neigh replace 10.0.10.%d lladdr 02:bb:00:00:00:%02x dev eth1 nud permanent\n' "$i" "$i"
  done
  for vlan in $segments; do
    printf 'neigh replace 10.0.%d.2 lladdr 02:cc:00:00:00:%02x dev eth0.%d nud permanent\n' "$vlan" "$vlan" "$vlan"
  done
} > "$work/neigh.batch"
ip -batch "$work/neigh.batch"
{
  k=0
  while read -r ip mac _; do
    echo "$((2000000000 + k)) $mac $ip client$k *"
    k=$((k + 1))
  done < "$clients"
  for i in $(seq 2 49); do
    printf '%d 02:bb:00:00:00:%02x 10.0.10.%d device%d *\n' $((2000001000 + i)) "$i" "$i" "$i"
  done
} > /var/lib/misc/dnsmasq.leases

# The shaper: a download tree on the LAN and on each segment, the upload tree on the WAN with a
# parent per segment, and each client's two classes. The upload filters are u32 on the source
# address: this kernel has no fw classifier for the marks the box uses. The pollers (.50, .51)
# are unshaped LAN devices, in the LAN's default class: that one is left at 10 Gbit, since at
# 100 Mbit one 269 KB traffic answer takes 21 ms on the wire and the runs would measure the cap.
{
  for iface in eth1 $(for vlan in $segments; do echo "eth0.$vlan"; done) eth0; do
    rate=100000kbit
    [ "$iface" != eth1 ] || rate=10gbit
    echo "qdisc add dev $iface root handle 1: htb default ffff"
    echo "class add dev $iface parent 1: classid 1:1 htb rate $rate ceil $rate"
    echo "class add dev $iface parent 1:1 classid 1:ffff htb rate $rate ceil $rate"
  done
  for vlan in $segments; do
    printf 'class add dev eth0 parent 1:1 classid 1:%x htb rate 5000kbit ceil 20000kbit\n' $(((vlan - 10) << 8))
  done
  while read -r ip _ _ minor iface parent; do
    echo "class add dev $iface parent 1:1 classid 1:$minor htb rate 8kbit ceil 5000kbit"
    echo "filter add dev $iface protocol ip parent 1: prio 1 u32 match ip dst $ip/32 flowid 1:$minor"
    echo "class add dev eth0 parent $parent classid 1:$minor htb rate 8kbit ceil 2000kbit"
    echo "filter add dev eth0 protocol ip parent 1: prio 1 u32 match ip src $ip/32 flowid 1:$minor"
  done < "$clients"
} > "$work/tc.batch"
tc -batch "$work/tc.batch" 2> >(grep -v "quantum of class" >&2)

# The system's table: every client in the authorized set, its two tether counters; and NAT on
# the WAN, which turns connection tracking on as on the box.
{
  echo "flush ruleset"
  echo "table inet taluvex {"
  echo "  set authorized_macs { type ether_addr; flags timeout; elements = { $(cut -d' ' -f2 "$clients" | paste -sd,) } }"
  echo "  set vendo_bypass { type ether_addr . ipv4_addr; }"
  echo "  set walled_garden { type ipv4_addr; flags timeout; }"
  echo "  chain tether_watch {"
  echo "    type filter hook prerouting priority -140;"
  while read -r ip _ _ _ iface _; do
    echo "    iifname \"$iface\" ip saddr $ip ip ttl { 64, 128, 255 } counter comment \"tether-own:$ip\""
    echo "    iifname \"$iface\" ip saddr $ip ip ttl { 63, 127, 254 } counter comment \"tether-hop:$ip\""
  done < "$clients"
  echo "  }"
  echo "}"
  echo "table ip nat {"
  echo "  chain postrouting {"
  echo "    type nat hook postrouting priority 100;"
  echo "    oifname \"eth0\" masquerade"
  echo "  }"
  echo "}"
} > "$work/ruleset.nft"
nft -f "$work/ruleset.nft"

# The database: the segments with their boards; an active voucher for each LAN client; on the
# segments a grant (even clients) or a voucher bought there (odd); and 50 paused vouchers whose
# devices left.
{
  echo "BEGIN;"
  for vlan in $segments; do
    echo "INSERT INTO remote_vendos (vlan, subnet, created_at, pool_start_octet, pool_end_octet,
      bw_per_client_down_kbps, esp_ip) VALUES ($vlan, '10.0.$vlan.0/24', 1, 100, 200, 5000, '10.0.$vlan.2');"
  done
  source_vlan=([0]=NULL)
  for vlan in $segments; do source_vlan[vlan]=$vlan; done
  k=0
  while read -r ip mac vlan _; do
    if [ "$vlan" != 0 ] && [ $((k % 2)) = 0 ]; then
      echo "INSERT INTO guest_grants (vlan, ros_id, name, mac, client_ip, status, created_at, updated_at)
        VALUES ($vlan, '*$k', 'grant$k', '$mac', '$ip', 'active', 1, 1);"
    else
      echo "INSERT INTO vouchers (code, mac, minutes_total, validity_minutes, created_at, expires_at,
        status, source, source_vlan, paid_pesos, paid_coins, client_ip) VALUES ('V$k', '$mac', 60, 0,
        1, 0, 'active', 'vend', ${source_vlan[$vlan]}, 5, 1, '$ip');"
    fi
    k=$((k + 1))
  done < "$clients"
  for i in $(seq 0 49); do
    printf "INSERT INTO vouchers (code, mac, minutes_total, validity_minutes, created_at, expires_at,
      status, source, paid_pesos, paid_coins) VALUES ('P%d', '02:dd:00:00:00:%02x', 60, 0, 1, 0,
      'paused', 'vend', 5, 1);\n" "$i" "$i"
  done
  echo "COMMIT;"
} | sqlite3 "$db"
echo "box: $(wc -l < "$clients") shaped clients, $(echo "$segments" | wc -w) segments;" \
  "$(ip -4 neigh show | wc -l) neighbour entries; $(tc class show dev eth0 | wc -l) classes on eth0"

# --- helpers -------------------------------------------------------------------------------

start_admin() {
  env TALUVEX_ADMIN_HOST=$box TALUVEX_ADMIN_PORT=8080 "$@" "$admin_bin" > "$work/admin.out" 2>&1 &
  admin_pid=$!
  until ip netns exec lan curl -s -o /dev/null "$url/static/admin.css"; do sleep 0.1; done
  cookie=$(ip netns exec lan curl -sS -o /dev/null -D - --interface $signer -H "Origin: $url" \
    --data-raw "$password_form" "$url/login" |
    sed -n 's/^[Ss]et-[Cc]ookie: *\(taluvex_admin_session=[^;]*\).*/\1/p')
  [ -n "$cookie" ] || { echo "sign-in failed" >&2; exit 1; }
}
stop_admin() {
  kill "$admin_pid" && wait "$admin_pid" || true
  admin_pid=""
}
status_kb() { awk -v key="$1:" '$1 == key {print $2}' "/proc/$admin_pid/status"; }
mb() { awk -v kb="$1" 'BEGIN {printf "%.1f MB", kb / 1024}'; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$admin_pid/stat"; }

# One GET with the session from .51; prints curl's total time in ms and keeps the body.
poll() {
  ip netns exec lan curl -sS -o "$work/answer.json" --interface $signer -w '%{time_total}\n' \
    -H "Cookie: $cookie" "$url$1" | awk '{printf "%.1f", $1 * 1000}'
}

# A poll that finds its reading old is answered from it and starts the next on a thread of the
# admin's own. Waits until those are done: the admin back to the threads it had at rest
# (base_threads, counted after the first polls, which take their readings themselves).
settle() {
  local tasks
  while tasks=(/proc/"$admin_pid"/task/*) && [ "${#tasks[@]}" -gt "$base_threads" ]; do sleep 0.01; done
}
rest() {
  local tasks=(/proc/"$admin_pid"/task/*)
  base_threads=${#tasks[@]}
}

# --- processes per poll and per refresh ------------------------------------------------------

# A wrapper logs each run ("<parent pid> <program> <arguments>") and runs the real program. The
# admin finds ip through its PATH, so the wrapper for ip is first on the admin's PATH; it runs
# tc and nft by their full paths, so their wrappers are bound over /usr/sbin/tc and
# /usr/sbin/nft, with the real programs kept under $work/real.
mkdir -p "$work/real" "$work/path"
cat > "$work/counted" <<EOF
#!/bin/bash
printf '%s\t%s\t%s\n' "\$PPID" "\${0##*/}" "\$*" >> $work/processes.log
exec $work/real/\${0##*/} "\$@"
EOF
chmod +x "$work/counted"
cp "$work/counted" "$work/path/ip"
ln -s /usr/bin/ip "$work/real/ip"
for program in tc nft; do
  : > "$work/real/$program"
  mount --bind "/usr/sbin/$program" "$work/real/$program"
done
for program in tc nft; do mount --bind "$work/counted" "/usr/sbin/$program"; done

# The admin's runs since the log was emptied, by program; and each run in full.
counted() {
  awk -F'\t' -v pid="$admin_pid" '$1 == pid {n[$2]++} END {
    for (p in n) printf "%s %d, ", p, n[p]; if (length(n) == 0) printf "none, "}' "$work/processes.log" |
    sed 's/, $//'
}
runs() { awk -F'\t' -v pid="$admin_pid" '$1 == pid {printf "    %s %s\n", $2, $3}' "$work/processes.log"; }

process_counts() {
  local i
  # Leave the snapshot to age past its five seconds: the next poll refreshes it. Each count
  # waits for the readings the poll started.
  sleep 5.5
  : > "$work/processes.log"
  poll /api/traffic > /dev/null
  settle
  echo "  poll with a refresh ($1): $(counted)"
  runs
  # Two more while the snapshot is fresh (it was taken less than 5 s ago, unless the machine is
  # so loaded that these polls take seconds: then the count shows the second refresh's nft).
  for i in 1 2; do
    sleep 0.6
    : > "$work/processes.log"
    poll /api/traffic > /dev/null
    settle
    echo "  next poll $i, 0.6 s after the last: $(counted)"
  done
  runs
}

echo "== processes (tc, nft, ip) per traffic poll and per metadata refresh"
start_admin PATH="$work/path:$PATH"
poll /api/traffic > /dev/null
rest
echo "  rows of /api/traffic: $(jq '.clients | length' "$work/answer.json")" \
  "($(jq '[.clients[] | select(.unbound == true)] | length' "$work/answer.json") not metered)," \
  "$(wc -c < "$work/answer.json") bytes"
process_counts "20 segments, 1,000 clients"
sqlite3 "$db" "DELETE FROM remote_vendos WHERE vlan > 12"
process_counts "2 segments"
sleep 1
: > "$work/processes.log"
sleep 10
echo "  idle 10 s: $(counted)"
stop_admin
for program in tc nft; do umount "/usr/sbin/$program"; umount "$work/real/$program"; done
sqlite3 "$db" "DELETE FROM remote_vendos"
{
  for vlan in $segments; do
    echo "INSERT INTO remote_vendos (vlan, subnet, created_at, pool_start_octet, pool_end_octet,
      bw_per_client_down_kbps, esp_ip) VALUES ($vlan, '10.0.$vlan.0/24', 1, 100, 200, 5000, '10.0.$vlan.2');"
  done
} | sqlite3 "$db"

# --- the metadata refresh: its time and memory ----------------------------------------------

# VmRSS of the admin, as fast as bash reads it, until killed.
sample_rss() {
  local key value _
  while :; do
    while read -r key value _; do [ "$key" != VmRSS: ] || echo "$value"; done < "/proc/$admin_pid/status"
  done
}

# The admin's own CPU ticks (user + system) and those of its finished children.
own_ticks() { awk '{print $14 + $15}' "/proc/$admin_pid/stat"; }
child_ticks() { awk '{print $16 + $17}' "/proc/$admin_pid/stat"; }

# Milliseconds since a time from date +%s%N.
since() { echo $((($(date +%s%N) - $1) / 1000000)); }

# Five polls that refresh the snapshot (each after 5.5 s), each beside a poll 0.6 s later that
# does not; the time each poll took and the time until the readings it started were done (the
# refresh runs after the answer); the admin's RSS sampled through each refreshing poll and its
# readings, and the CPU of both kinds of poll with their readings, the admin's own apart from
# its children's (tc, nft).
refresh_figures() {
  local i with="" without="" done_with="" done_without="" rss own=0 child=0 own_plain=0 child_plain=0 o c t
  for i in 1 2 3 4 5; do
    sleep 5.5
    sample_rss > "$work/rss.$i" &
    sampler_pid=$!
    sleep 0.05
    o=$(own_ticks) c=$(child_ticks) t=$(date +%s%N)
    with="$with$(poll /api/traffic) "
    settle
    done_with="$done_with$(since "$t") "
    own=$((own + $(own_ticks) - o)) child=$((child + $(child_ticks) - c))
    sleep 0.05
    kill "$sampler_pid"; wait "$sampler_pid" 2>/dev/null || true
    sampler_pid=""
    sleep 0.6
    o=$(own_ticks) c=$(child_ticks) t=$(date +%s%N)
    without="$without$(poll /api/traffic) "
    settle
    done_without="$done_without$(since "$t") "
    own_plain=$((own_plain + $(own_ticks) - o)) child_plain=$((child_plain + $(child_ticks) - c))
  done
  echo "  $1: poll with a refresh ${with}ms, its readings done after ${done_with}ms;"
  echo "    without ${without}ms, done after ${done_without}ms"
  awk -v hz="$(getconf CLK_TCK)" -v a=$own -v b=$child -v c=$own_plain -v d=$child_plain 'BEGIN {
    f = 1000 / hz / 5
    printf "    CPU a poll, the admin / its children: with a refresh %.0f / %.0f ms, without %.0f / %.0f ms\n",
      a * f, b * f, c * f, d * f}'
  for i in 1 2 3 4 5; do
    rss=$(awk 'NR == 1 {first = $1; lo = $1; hi = $1} {if ($1 < lo) lo = $1; if ($1 > hi) hi = $1; last = $1}
      END {printf "%d samples: before %.1f, min %.1f, max %.1f, after %.1f MB", NR, first / 1024,
        lo / 1024, hi / 1024, last / 1024}' "$work/rss.$i")
    echo "    RSS through refresh $i: $rss"
  done
  echo "    peak RSS so far $(mb "$(status_kb VmHWM)")"
}

# Three runs of a command, each one's wall time in ms.
timed() {
  local out="" start
  for _ in 1 2 3; do
    start=$(date +%s%N)
    "$@" > /dev/null
    out="$out$((($(date +%s%N) - start) / 1000000)) "
  done
  echo "${out}ms"
}

echo "== the metadata refresh (1,000 clients, 20 segments)"
start_admin
poll /api/traffic > /dev/null
poll /api/network-status > /dev/null
rest
echo "  conntrack entries: $(cat /proc/sys/net/netfilter/nf_conntrack_count)"
refresh_figures "no conntrack entry"
echo "  the refresh's nft listing alone (nft list chain inet taluvex tether_watch):" \
  "$(timed nft list chain inet taluvex tether_watch)"

# 65,536 UDP flows from the clients' addresses to the box, sent raw from the LAN's namespace
# (the sources are the clients', not the namespace's), each its own conntrack entry; the
# box's "port unreachable" answers go to the clients' MACs and are lost, so every entry stays
# unreplied, kept for the UDP time-out raised here.
echo 3600 > /proc/sys/net/netfilter/nf_conntrack_udp_timeout
cut -d' ' -f1 "$clients" > "$work/sources"
ip netns exec lan python3 - "$work/sources" <<'EOF'
import socket, struct, sys
sources = [socket.inet_aton(line.strip()) for line in open(sys.argv[1]) if line.strip()]
box = socket.inet_aton("10.0.10.1")
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
for i in range(65536):
    src = sources[i % len(sources)]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 28, 0, 0, 64, 17, 0, src, box)
    udp = struct.pack("!HHHH", 20000 + i // len(sources), 9, 8, 0)
    s.sendto(ip + udp, ("10.0.10.1", 0))
EOF
sleep 1
echo "  conntrack entries: $(cat /proc/sys/net/netfilter/nf_conntrack_count);" \
  "lines of /proc/net/nf_conntrack: $(wc -l < /proc/net/nf_conntrack)"
echo "  cat /proc/net/nf_conntrack > /dev/null: $(timed cat /proc/net/nf_conntrack)"
refresh_figures "65,536 conntrack entries"
echo "  its answer's sharing figures: flows $(jq '[.clients[] | .sharing.flows // 0] | add' "$work/answer.json") over" \
  "$(jq '[.clients[] | select((.sharing.flows // 0) > 0)] | length' "$work/answer.json") clients"

# --- the polls under load ----------------------------------------------------------------------

# The box's TCP segments sent again so far (each waited for a retransmission time-out or a
# duplicate acknowledgement).
retransmitted() {
  awk '$1 == "Tcp:" {if (!names) {for (i = 2; i <= NF; i++) if ($i == "RetransSegs") col = i; names = 1}
    else print $col}' /proc/net/snmp
}

# Two wrk runs at once, 10 connections each from .50 and .52 (the frame takes 16 from one
# address); each one's requests/s, p50 and p99, the admin's CPU per 1,000 requests, and the
# box's TCP segments sent again. One poll first: after the seconds without a poll before it,
# its reading is older than the polls answer and is taken anew, which that poll waits for (a
# page that starts polling); the runs measure pages that keep polling.
load() {
  local before after resent
  echo "  one poll first: $(poll "$1") ms"
  before=$(cpu_ticks)
  resent=$(retransmitted)
  echo "  load at start $(cut -d' ' -f1 /proc/loadavg)"
  ip netns exec lan wrk -t2 -c10 -d"${secs}s" --latency -H "Cookie: $cookie" "$url$1" > "$work/wrk.0" &
  local one=$!
  ip netns exec lan2 wrk -t2 -c10 -d"${secs}s" --latency -H "Cookie: $cookie" "$url$1" > "$work/wrk.1" &
  wait $one $!
  after=$(cpu_ticks)
  cat "$work"/wrk.0 "$work"/wrk.1 | awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" '
    / requests in / {n += $1}
    /^ +50%/ {p50 = $2}
    /^ +90%/ {p90 = $2}
    /^ +99%/ {p99 = $2}
    /Socket errors/ {other = other ", socket errors:" substr($0, index($0, ":") + 1)}
    /Non-2xx/ {other = other ", " $NF " not 2xx/3xx"}
    /Requests\/sec/ {line = line sep $2 " req/s, p50 " p50 ", p90 " p90 ", p99 " p99 other; sep = "; "; other = ""}
    END {printf "  %s; CPU %.1f ms per 1,000 requests\n", line, ticks * 1000 / hz * 1000 / n}'
  echo "  TCP segments sent again: $(($(retransmitted) - resent))"
  echo "  load at end $(cut -d' ' -f1 /proc/loadavg)"
}

echo "== GET /api/network-status, 20 connections, ${secs} s"
echo "  its commands, taken at most once a second: nft list set inet taluvex authorized_macs" \
  "$(timed nft list set inet taluvex authorized_macs); timedatectl (the tests' stand-in) $(timed timedatectl)"
: > "$TALUVEX_FAKE_LOG"
load /api/network-status
echo "  timedatectl runs during it: $(grep -c '^timedatectl' "$TALUVEX_FAKE_LOG" || true)"
echo "== GET /api/traffic, 20 connections, ${secs} s"
if [ -n "${PERF:-}" ]; then perf record -g -o "$work/perf.data" -p "$admin_pid" -- sleep "$secs" > /dev/null 2>&1 & perf_pid=$!; fi
load /api/traffic
if [ -n "${PERF:-}" ]; then wait "$perf_pid" || true; perf report -i "$work/perf.data" --no-children --stdio 2>/dev/null | grep -E '^ +[0-9.]+%' | cut -c1-160 | head -25 || true; fi
echo "after the runs: RSS $(mb "$(status_kb VmRSS)"), peak $(mb "$(status_kb VmHWM)"), $(status_kb Threads) threads"
stop_admin

# The same status poll with its commands made as cheap as they get: an empty authorized set
# and /bin/true for timedatectl. What it takes off the latencies is the part spent waiting for
# the reading in flight.
mkdir -p "$work/cheap"
ln -sf /bin/true "$work/cheap/timedatectl"
nft flush set inet taluvex authorized_macs
start_admin PATH="$work/cheap:$PATH"
poll /api/network-status > /dev/null
echo "== GET /api/network-status, 20 connections, ${secs} s, empty authorized set, /bin/true for timedatectl"
load /api/network-status
stop_admin
echo "machine after: load $(cut -d' ' -f1-3 /proc/loadavg)"
