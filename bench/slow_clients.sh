#!/usr/bin/env bash
# Slow clients against the admin and the portal as programs, from the client namespace behind
# the box's LAN interface (see bench/README.md): while many connections each send the start of
# a request and then a byte a second (a request head that never ends, or a form body announced
# at 9,000 bytes), a client from another address asks again and again, each on a new
# connection: how many of its requests were answered within 5 s, and their p50 and p99.
#   admin:  256 slow bodies (POST /login) from 16 addresses; the operator's GET /about.
#   portal: 1,100 slow bodies (POST /api/voucher/connect) from 85 addresses, then 1,100 slow
#           heads from 85 addresses; a fresh customer's GET /generate_204 from a new address
#           each time.
# Runs the programs of a build tree inside the test sandbox (the bench build by default; give
# build=$PWD/build/ci for the tests' ASan build):
#   cmake --preset bench && cmake --build --preset bench --target taluvex_admin taluvex_portal taluvex_coin_fake
#   tests/support/sandbox bench/slow_clients.sh [seconds per run, default 20]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
secs=${1:-20}
work=/run/slow-clients-bench
. "$root/bench/admin_box.sh"
portal_bin=$build/services/portal/taluvex_portal
portal_pid=""
trap 'kill $admin_pid $portal_pid $coin_pid 2>/dev/null || true' EXIT
ulimit -n 8192

# The slow clients' addresses (.100 on) and the fresh customers' (.220 on), in namespace lan.
for i in $(seq 100 184) $(seq 220 250); do ip -n lan addr add "10.0.10.$i/24" dev lan0; done
addresses() { seq "$1" $(($1 + $2 - 1)) | sed 's/^/10.0.10./' | paste -sd,; }

cat > "$work/slow.py" <<'EOF'
import socket, statistics, sys, threading, time
(port, start, per_address, sources, secs, probe, probe_from) = sys.argv[1:8]
port, per_address, secs = int(port), int(per_address), float(secs)
start = start.encode().decode("unicode_escape").encode()
probe = probe.encode().decode("unicode_escape").encode()
held = []
for source in sources.split(","):
    for _ in range(per_address):
        s = socket.socket()
        s.bind((source, 0))
        try:
            s.connect(("10.0.10.1", port))
            s.sendall(start)
            held.append(s)
        except OSError:
            s.close()
stop = False
def trickle():
    while not stop:
        for s in held:
            try:
                s.send(b"x")
            except OSError:
                pass
        time.sleep(1)
threading.Thread(target=trickle, daemon=True).start()
time.sleep(1)
took, asked, n = [], 0, 0
sources = probe_from.split(",")
until = time.time() + secs
while time.time() < until:
    source = sources[n % len(sources)]
    n += 1
    asked += 1
    begun = time.time()
    try:
        c = socket.create_connection(("10.0.10.1", port), timeout=5, source_address=(source, 0))
        c.sendall(probe)
        reply = b""
        while b"\r\n\r\n" not in reply:
            more = c.recv(4096)
            if not more:
                break
            reply += more
        c.close()
        if reply.startswith(b"HTTP/1.1 "):
            took.append(time.time() - begun)
    except OSError:
        pass
    time.sleep(0.2)
stop = True
took.sort()
p = lambda q: took[min(len(took) - 1, int(q * len(took)))] * 1000 if took else float("nan")
print(f"{len(held)} held; answered {len(took)} of {asked}; p50 {p(0.5):.1f} ms, p99 {p(0.99):.1f} ms")
EOF
slow() { ip netns exec lan python3 "$work/slow.py" "$@"; }

start_admin
cookie=$(cookie_of lan)
echo "admin, 256 slow bodies from 16 addresses, the operator's GET /about:"
slow 8080 "POST /login HTTP/1.1\r\nHost: $box:8080\r\nOrigin: $url\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 9000\r\n\r\npassword=" \
  16 "$(addresses 100 16)" "$secs" \
  "GET /about HTTP/1.1\r\nHost: $box:8080\r\nCookie: $cookie\r\nConnection: close\r\n\r\n" 10.0.10.50
kill "$admin_pid" && wait "$admin_pid" || true
admin_pid=""

TALUVEX_PORTAL_HOST=$box TALUVEX_PORTAL_PORT=80 "$portal_bin" > "$work/portal.out" 2>&1 &
portal_pid=$!
until ip netns exec lan curl -s -o /dev/null "http://$box/health"; do sleep 0.1; done
fresh="GET /generate_204 HTTP/1.1\r\nHost: $box\r\nConnection: close\r\n\r\n"
echo "portal, 1,100 slow bodies from 85 addresses, fresh customers' GET /generate_204:"
slow 80 "POST /api/voucher/connect HTTP/1.1\r\nHost: $box\r\nContent-Type: application/json\r\nContent-Length: 9000\r\n\r\n{\"code\": \"" \
  13 "$(addresses 100 85)" "$secs" "$fresh" "$(addresses 220 31)"
sleep 3
echo "portal, 1,100 slow heads from 85 addresses, fresh customers' GET /generate_204:"
slow 80 "GET /generate_204 HTTP/1.1\r\nHost: $box\r\nX-Slow: " \
  13 "$(addresses 100 85)" "$secs" "$fresh" "$(addresses 220 31)"
