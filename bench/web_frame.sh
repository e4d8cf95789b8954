#!/usr/bin/env bash
# The portal on the shared web frame, from a customer namespace behind the box's LAN interface,
# each figure beside a reference taken in the same run (see bench/README.md): the probe
# redirect with and without keep-alive beside nginx answering the same 302, the login page and
# the session API of a connected device (requests/s, ip and nft processes per request), 200
# keep-alive pollers of the coin status (p99) beside nginx passing the same poll to a stand-in
# of the coin daemon and beside the portal's poll without the daemon's read, the login page of
# an unknown device beside nginx sending the same bytes (with its system calls and SQLite
# statements a page), idle memory and memory after a header flood, and CPU per 1,000 requests. With a second program (an older
# build of the portal) every portal figure is taken for it too, one program after the other.
# Runs the optimised programs of the bench build inside the test sandbox:
#   cmake --preset bench && cmake --build --preset bench --target taluvex_portal taluvex_coin_fake
#   tests/support/sandbox bench/web_frame.sh [seconds per run, default 10] [older portal]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
secs=${1:-10}
older=${2:-}
build=$root/build/bench
coin_bin=$build/tests/taluvex_coin_fake
db=/var/lib/taluvex/state.db
work=/run/web-frame-bench
box=10.0.10.1
url=http://$box

[ -f /run/.taluvex-sandbox ] || { echo "run it inside tests/support/sandbox" >&2; exit 2; }
mkdir -p "$work"

. "$root/bench/portal_box.sh"
# The authorized set, where a connected device's MAC is.
nft add table inet taluvex
nft add set inet taluvex authorized_macs '{ type ether_addr; flags timeout; }'

# The box takes at most 16 connections from one address, as a phone would never need more: the
# customer namespace spreads wrk's connections over 16 addresses of its one interface (its MAC,
# so still the connected device), a new connection on the next address in turn.
sources=""
for i in $(seq 0 15); do
  ip -n lan addr add "10.0.10.$((60 + i))/24" dev lan0
  sources="$sources${sources:+, }$i : 10.0.10.$((60 + i))"
done
spread() {
  ip netns exec lan nft -f - <<EOF
table ip spread {
  chain out {
    type nat hook postrouting priority srcnat;
    ip daddr $box snat ip to numgen inc mod 16 map { $sources }
  }
}
EOF
}
spread

# wrk is one host opening tens of thousands of connections a second from one range of ports,
# where a device opens a handful. The side that closes first keeps a connection's TIME_WAIT
# for a minute: nginx sends its FIN with its answer, the portal one turn of its polling thread
# later, and under load wrk has closed by then. With the kernel's default wrk then runs out of
# free ports against the portal within two seconds and waits for them, not for the portal (the
# page falls to some 1,500 a second while the portal idles). The load generator reuses its
# ports in TIME_WAIT, as a host may for its outgoing connections; login_pages also takes the
# page once without it.
ip netns exec lan sysctl -qw net.ipv4.tcp_tw_reuse=1

# The box shapes everything it sends on the LAN below the WAN download total (50 Mbit/s by
# default), the portal's own answers included: at about 160 bytes on the wire a probe answer,
# that alone holds the probe near 38,000 a second. The figures here are the frame's, not the
# cap's: the total is raised to its maximum. The tree itself stays, and nginx is measured
# behind the same tree (set up when the portal starts).
sqlite3 "$db" "INSERT INTO config VALUES ('portal_bandwidth_total_wan_down_kbps', '10000000', 0)
  ON CONFLICT(key) DO UPDATE SET value = excluded.value"

# The reference: nginx answering every request with the probe's 302, its access log on as the
# portal's is, as many worker processes as cores (the distribution's setting).
cat > "$work/nginx.conf" <<EOF
worker_processes auto;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 1024; }
http {
  access_log $work/nginx.access;
  # The sandbox's /var/lib is empty: the distribution's temp paths are not there.
  client_body_temp_path $work/nginx-body;
  proxy_temp_path $work/nginx-proxy;
  fastcgi_temp_path $work/nginx-fastcgi;
  uwsgi_temp_path $work/nginx-uwsgi;
  scgi_temp_path $work/nginx-scgi;
  # The login page as the portal sends it to an unknown device, copied from the portal when it
  # runs: the same bytes served by nginx.
  server { listen $box:8082; location / { return 302 /login; } location = /login { default_type "text/html; charset=utf-8"; alias $work/login.html; } }
}
EOF
nginx -c "$work/nginx.conf" &
nginx_pid=$!
# The same with as many workers as the portal has polling threads (one per core up to four, as
# on a board): the two then get the same share of an 8-core machine.
frame_threads=$(( $(nproc) < 4 ? $(nproc) : 4 ))
# It also passes /api/status to a stand-in of the coin daemon: one more nginx, one worker, on a
# Unix socket, answering the daemon's status line; a connection per request, as the portal
# asks the daemon. A poll there crosses to another process and back, as the portal's does.
sed -e "s/worker_processes auto;/worker_processes $frame_threads;/" -e "s/:8082;/:8083;/" \
  -e "s#nginx.pid#nginx-equal.pid#" \
  -e "s#location / { return 302 /login; }#& location = /api/status { proxy_pass http://unix:$work/daemon.sock:/status; }#" \
  "$work/nginx.conf" > "$work/nginx-equal.conf"
sed -e "s/worker_processes auto;/worker_processes 1;/" -e "s#nginx.pid#nginx-daemon.pid#" \
  -e "s#access_log .*#access_log off;#" \
  -e "s#listen $box:8082; location / { return 302 /login; }#listen unix:$work/daemon.sock; location / { return 200 '{\"slot_on\": false, \"accepted\": 0, \"rejected\": 0}'; }#" \
  "$work/nginx.conf" > "$work/nginx-daemon.conf"
nginx -c "$work/nginx-equal.conf" &
nginx_equal_pid=$!
nginx -c "$work/nginx-daemon.conf" &
nginx_daemon_pid=$!
portal_pid=""
trap 'kill $portal_pid $nginx_pid $nginx_equal_pid $nginx_daemon_pid $coin_pid 2>/dev/null || true' EXIT
until curl -s -o /dev/null "http://$box:8082/" && curl -sf -o /dev/null "http://$box:8083/api/status"; do
  kill -0 $nginx_pid 2>/dev/null && kill -0 $nginx_equal_pid 2>/dev/null &&
    kill -0 $nginx_daemon_pid 2>/dev/null || { echo "nginx did not start" >&2; exit 1; }
  sleep 0.1
done

memory() {
  awk '/^Rss:/ {rss = $2} /^Pss:/ {pss = $2} /^Anonymous:/ {anon = $2}
    END {printf "RSS %.1f MB, PSS %.1f MB, anonymous %.1f MB", rss / 1024, pss / 1024, anon / 1024}' \
    "/proc/$portal_pid/smaps_rollup"
}

# The threads by name, "6 taluvex_portal, 8 MHD-worker".
threads() {
  echo "$(awk '/^Threads:/ {print $2}' "/proc/$portal_pid/status") threads ($(cat /proc/$portal_pid/task/*/comm |
    sort | uniq -c | sort -rn | awk '{printf "%s%s %s", (NR > 1 ? ", " : ""), $1, $2}'))"
}

# The mappings holding most of the resident set, "3.1 MB libcrypto.so.3, ...".
largest_maps() {
  awk '/^[0-9a-f]+-[0-9a-f]+ / {name = $6 == "" ? "[anonymous]" : $6} /^Rss:/ {rss[name] += $2}
    END {for (n in rss) printf "%d %s\n", rss[n], n}' "/proc/$portal_pid/smaps" | sort -rn | head -8 |
    awk '{sub(".*/", "", $2); printf "%s%.1f MB %s", (NR > 1 ? ", " : ""), $1 / 1024, $2}'
}

# wrk's requests/s, p50, p99 and any failure, and the cores wrk itself kept busy (it shares
# the machine with the server); with a pid, the CPU that process spent per 1,000 requests and
# the cores it kept busy.
load() {
  local pid=$1 out before after TIMEFORMAT='%U %S %R'
  shift
  before=$( [ -n "$pid" ] && awk '{print $14 + $15}' "/proc/$pid/stat" || echo 0)
  { time ip netns exec lan wrk "$@" > "$work/wrk.out"; } 2> "$work/wrk.time"
  out=$(cat "$work/wrk.out")
  after=$( [ -n "$pid" ] && awk '{print $14 + $15}' "/proc/$pid/stat" || echo 0)
  echo "$out" | awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" -v pid="$pid" \
      -v wrk="$(cat "$work/wrk.time")" '
    / requests in / {n = $1}
    /Requests\/sec/ {rps = $2}
    /^ +50%/ {p50 = $2}
    /^ +99%/ {p99 = $2}
    /Non-2xx|Socket errors|timeout/ {err = err " " $0}
    END {
      split(wrk, t, " ")
      printf "%s req/s, p50 %s, p99 %s%s", rps, p50, p99, (err == "" ? ", no error" : ";" err)
      if (pid != "" && n > 0) printf ", CPU %.0f ms per 1,000 requests (%.1f cores)", ticks * 1000 / hz * 1000 / n, ticks / hz / t[3]
      printf "; wrk %.1f cores\n", (t[1] + t[2]) / t[3]
    }'
}

# The probe redirect with 64 connections, kept and one per request, from a server (its pid for
# the CPU figures, or "") at a base URL.
probe() {
  echo "/generate_204, -c64 keep-alive: $(load "$1" -t4 -c64 -d"${secs}s" --latency "$2/generate_204")"
  echo "/generate_204, -c64 a connection per request: $(load "$1" -t4 -c64 -d"${secs}s" --latency -H 'Connection: close' "$2/generate_204")"
}

# 200 keep-alive pollers for twice the run's time, paced by a script of $work (pace, scatter),
# from a server (its pid, or "") at a URL.
pollers() {
  load "$1" -t4 -c200 -d"$((secs * 2))s" --latency -s "$work/$2.lua" "$3"
}

# Processes per request: every run of ip and nft recorded for a while, through wrappers bound
# over them (their own cost stays out of the timed runs).
per_request() {
  local path=$1 n=200 tool
  for tool in ip nft; do
    : > "$work/$tool.runs"
    cp "/usr/sbin/$tool" "$work/real-$tool"
    printf '#!/bin/sh\necho run >> %s/%s.runs\nexec %s/real-%s "$@"\n' "$work" "$tool" "$work" \
      "$tool" > "$work/$tool"
    chmod +x "$work/$tool"
    mount --bind "$work/$tool" "/usr/sbin/$tool"
  done
  for _ in $(seq $n); do "$work/real-ip" netns exec lan curl -s -o /dev/null "$url$path"; done
  umount /usr/sbin/ip /usr/sbin/nft
  echo "ip $(echo "scale=2; $(wc -l < "$work/ip.runs") / $n" | bc), nft $(echo "scale=2; $(wc -l < "$work/nft.runs") / $n" | bc)"
}

# The packets the LAN tree's default class has sent and how many of them waited for its tokens
# (its overlimits).
tree_sent() {
  tc -s class show dev eth1 | awk '/^class htb 1:ffff / {c = 1} c && /Sent/ {print $4, $9; exit}' | tr -d ,
}
# Since tree_sent gave these two counts: the share of packets that waited.
tree_waits() {
  tree_sent | awk -v p="$1" -v w="$2" '$1 > p {printf ", %.0f %% of %d packets waited in the LAN tree", 100 * ($2 - w) / ($1 - p), $1 - p}'
}

# The login page of an unknown device from the portal ($1, its pid for the CPU figures) beside
# nginx sending the same bytes (workers = cores, then as many as the portal's polling threads),
# each pair taken one right after the other: with keep-alive, then a connection per request.
login_pages() {
  local pid=$1 mode label header sent
  ip netns exec lan curl -s -o "$work/login.$name.html" "$url/login"
  [ "$name" = new ] && cp "$work/login.$name.html" "$work/login.html"
  echo "/login body: $(wc -c < "$work/login.$name.html") bytes, the same as nginx's: $(cmp -s "$work/login.$name.html" "$work/login.html" && echo yes || echo no)"
  for mode in keep-alive close; do
    if [ $mode = close ]; then label="a connection per request"; header=(-H 'Connection: close'); else label=keep-alive; header=(); fi
    sent=$(tree_sent)
    echo "/login, unknown device, -c64 $label: $(load "$pid" -t4 -c64 -d"${secs}s" --latency "${header[@]}" "$url/login")$(tree_waits $sent)"
    sent=$(tree_sent)
    echo "  nginx (workers = cores), the same body: $(load "" -t4 -c64 -d"${secs}s" --latency "${header[@]}" "http://$box:8082/login")$(tree_waits $sent)"
    echo "  nginx ($frame_threads workers), the same body: $(load "" -t4 -c64 -d"${secs}s" --latency "${header[@]}" "http://$box:8083/login")"
  done
  # The page as one device loads it: 16 kept connections (the box's limit for one address)
  # from one address, without the spread; bench/notes/login-page.md says why the two setups
  # put the portal at different fractions of nginx.
  ip netns exec lan nft delete table ip spread
  sent=$(tree_sent)
  echo "/login, unknown device, -c16 keep-alive from one address: $(load "$pid" -t4 -c16 -d"${secs}s" --latency "$url/login")$(tree_waits $sent)"
  sent=$(tree_sent)
  echo "  nginx (workers = cores), the same body: $(load "" -t4 -c16 -d"${secs}s" --latency "http://$box:8082/login")$(tree_waits $sent)"
  spread
  # The same without the client's reuse of its ports, once its earlier connections' TIME_WAIT
  # (a minute) has passed.
  ip netns exec lan sysctl -qw net.ipv4.tcp_tw_reuse=0
  sleep 61
  echo "/login, unknown device, -c64 a connection per request, the client without port reuse: $(load "$pid" -t4 -c64 -d"${secs}s" --latency -H 'Connection: close' "$url/login")"
  echo "  nginx (workers = cores), the same: $(load "" -t4 -c64 -d"${secs}s" --latency -H 'Connection: close' "http://$box:8082/login")"
  ip netns exec lan sysctl -qw net.ipv4.tcp_tw_reuse=1
}

# What one login page of an unknown device costs, counted over 200 pages on one kept
# connection after 20 to warm up: the system calls of every thread of the portal (strace -c),
# then, with the portal started again with bench/sqltrace.c preloaded (so that the timed runs
# carry no trace), its SQLite statements and the connections it opened.
login_counts() {
  local bin=$1 port=$2 n=200 pages warm tracer
  pages=$(for _ in $(seq $n); do printf -- '-o /dev/null %s/login ' "$url"; done)
  warm=$(for _ in $(seq 20); do printf -- '-o /dev/null %s/login ' "$url"; done)
  sqlite3 "$db" "DELETE FROM vouchers"
  nft flush set inet taluvex authorized_macs
  ip netns exec lan curl -s $warm
  strace -c -f -p $portal_pid -o "$work/strace.out" 2>/dev/null &
  tracer=$!
  sleep 1
  ip netns exec lan curl -s $pages
  sleep 0.5
  kill -INT $tracer && wait $tracer || true
  kill $portal_pid && wait $portal_pid || true
  [ -f "$work/sqltrace.so" ] || cc -O2 -shared -fPIC -o "$work/sqltrace.so" "$root/bench/sqltrace.c" -ldl -lsqlite3
  LD_PRELOAD="$work/sqltrace.so" SQL_TRACE="$work/sql.trace" TALUVEX_PORTAL_HOST=$box \
    TALUVEX_PORTAL_PORT=$port "$bin" > "$work/portal-counts.out" 2>&1 &
  portal_pid=$!
  until curl -s -o /dev/null "$url/health"; do sleep 0.1; done
  ip netns exec lan curl -s $warm
  : > "$work/sql.trace"
  ip netns exec lan curl -s $pages
  echo "/login, unknown device, per page: $(awk -v n=$n '/ total$/ {printf "%.1f system calls", $4 / n}' "$work/strace.out") ($(awk -v n=$n '$NF ~ /^(futex|epoll_wait|read|write|newfstatat|fcntl|openat|sendmsg|recvfrom|socket)$/ {printf "%s%s %.1f", (c++ ? ", " : ""), $NF, $4 / n}' "$work/strace.out")); $(echo "scale=2; $(grep -c '^stmt' "$work/sql.trace") / $n" | bc) SQLite statements; $(grep -c '^open' "$work/sql.trace") connections opened in $n pages"
}

# One connection sending 300 MB of header lines.
header_flood() {
  ip netns exec lan bash -c "exec 3<>/dev/tcp/$box/$port
    printf 'GET /generate_204 HTTP/1.1\r\nHost: box\r\n' >&3
    yes 'X-Flood: ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff' |
      head -c 300000000 >&3" 2>/dev/null || true
}

measure() {
  local name=$1 bin=$2 port=$3
  url=http://$box:$port
  echo "== $name ($bin)"
  sqlite3 "$db" "DELETE FROM vouchers"
  TALUVEX_PORTAL_HOST=$box TALUVEX_PORTAL_PORT=$port "$bin" > "$work/portal-$name.out" 2>&1 &
  portal_pid=$!
  until curl -s -o /dev/null "$url/health"; do
    kill -0 $portal_pid 2>/dev/null || { echo "$name portal did not start" >&2; cat "$work/portal-$name.out" >&2; exit 1; }
    sleep 0.1
  done
  sleep 5
  echo "idle: $(memory), $(threads)"
  echo "idle, largest mappings: $(largest_maps)"
  if [ "$name" = new ]; then
    echo "qdisc on eth1: $(tc qdisc show dev eth1 | head -1)"
    local workers nginx_port
    for workers in "worker_processes auto:8082" "$frame_threads worker processes:8083"; do
      nginx_port=${workers##*:}
      echo "== nginx (${workers%:*}), behind the same tree"
      probe "" "http://$box:$nginx_port"
    done
    echo "== $name"
  fi

  probe "$portal_pid" "$url"

  printf 'function delay()\n  return 1000\nend\n' > "$work/pace.lua"
  # The first run starts the workers (on demand) and their database connections with the
  # first burst of polls; the second meets them running.
  echo "/api/status, 200 keep-alive pollers once a second, first run: $(pollers $portal_pid pace "$url/api/status")"
  echo "/api/status, 200 keep-alive pollers once a second, second run: $(pollers $portal_pid pace "$url/api/status")"
  # The floor this machine sets under the same pattern: an answer made on the polling thread.
  echo "/health, 200 keep-alive pollers once a second: $(pollers $portal_pid pace "$url/health")"
  # The pollers above keep in step: all 200 start together and each waits exactly a second
  # after its answer, so every second's polls arrive in the same millisecond, and the p99 is
  # the time the burst takes to drain. Devices poll on their own clocks: here each waits
  # 0.5 to 1.5 s (a second on average), which scatters them within a few rounds.
  printf 'function delay()\n  return math.random(500, 1500)\nend\n' > "$work/scatter.lua"
  echo "/api/status, 200 keep-alive pollers each on its own clock: $(pollers $portal_pid scatter "$url/api/status")"
  echo "/health, the same pollers on their own clocks: $(pollers $portal_pid scatter "$url/health")"
  if [ "$name" = new ]; then
    echo "nginx ($frame_threads workers), /api/status passed to the one-worker stand-in, the same pollers: $(pollers "" scatter "http://$box:8083/api/status")"
  fi
  # The same poll without its read of the coin daemon (a box in role server reads none): what
  # the two extra wake-ups of that read, the daemon's thread and the worker's again, cost here.
  sqlite3 "$db" "UPDATE config SET value = 'server' WHERE key = 'device_role'"
  echo "/api/status, the same pollers, role server (no coin daemon read): $(pollers $portal_pid scatter "$url/api/status")"
  sqlite3 "$db" "UPDATE config SET value = 'vendo' WHERE key = 'device_role'"

  login_pages $portal_pid

  # A connected device: an active voucher on its MAC, the MAC in the authorized set.
  sqlite3 "$db" "INSERT INTO vouchers (code, mac, minutes_total, minutes_used, validity_minutes,
    created_at, first_used_at, last_seen_at, expires_at, status, source, paid_pesos, paid_coins)
    VALUES ('ONLINE22', '$client_mac', 600, 20, 1200, strftime('%s','now') - 600,
    strftime('%s','now') - 600, strftime('%s','now'), strftime('%s','now') + 86400, 'active',
    'vend', 5, 5)"
  nft add element inet taluvex authorized_macs "{ $client_mac timeout 1h }"
  echo "/login, connected device, -c50: $(load $portal_pid -t4 -c50 -d"${secs}s" --latency "$url/login"), per request: $(per_request /login)"
  echo "/api/session, connected device, -c50: $(load $portal_pid -t4 -c50 -d"${secs}s" --latency "$url/api/session"), per request: $(per_request /api/session)"
  echo "after the load: $(memory), $(threads)"
  echo "access lines dropped: $(grep -o '([0-9]* earlier lines dropped)' "$work/portal-$name.out" | grep -o '[0-9]*' | paste -sd+ | bc) of $(grep -c '"GET ' "$work/portal-$name.out") written"
  header_flood
  echo "after a 300 MB header flood: $(memory)"
  # Workers end after 30 s without work.
  sleep 35
  echo "35 s after the load: $(memory), $(threads)"
  login_counts "$bin" "$port"
  kill $portal_pid && wait $portal_pid || true
  portal_pid=""
}

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
measure new "$build/services/portal/taluvex_portal" 80
[ -z "$older" ] || measure older "$older" 81
echo "machine after: load $(cut -d' ' -f1-3 /proc/loadavg)"
