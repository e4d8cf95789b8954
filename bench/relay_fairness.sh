#!/usr/bin/env bash
# The sub-vendo relay's fairness between the customers of one board: one customer of segment
# 16 polls its board from many keep-alive loops at once (the board answering each poll after a
# delay) while another customer of the same board polls 30 times, one poll after another: how
# many of the other customer's polls the board answered, and the hog's own count. Boards and
# customers are addresses on lo; the portal (role server) listens on 127.0.0.1.
#   cmake --preset bench && cmake --build --preset bench --target taluvex_portal taluvex_coin_fake
#   tests/support/sandbox bench/relay_fairness.sh [hog loops, default 8] [board delay ms, default 50]
# Give build=$PWD/build/ci for the tests' ASan build.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${build:-$root/build/bench}
loops=${1:-8}
delay_ms=${2:-50}
work=/run/relay-fairness-bench
db=/var/lib/taluvex/state.db
[ -f /run/.taluvex-sandbox ] || { echo "run it inside tests/support/sandbox" >&2; exit 2; }
mkdir -p "$work"
pids=""
trap 'kill $pids 2>/dev/null || true' EXIT

# The coin daemon's test build creates the database; the portal then runs in role server.
"$build/tests/taluvex_coin_fake" > "$work/coin.out" 2>&1 &
until [ -s "$db" ] && sqlite3 "$db" "SELECT 1 FROM rates LIMIT 1" >/dev/null 2>&1; do sleep 0.1; done
kill $! && wait $! || true
sqlite3 "$db" "INSERT INTO config VALUES ('device_role', 'server', 0)
  ON CONFLICT(key) DO UPDATE SET value = excluded.value;
  INSERT INTO remote_vendos (vlan, subnet, created_at, esp_ip, esp_seen_at)
  VALUES (16, '10.0.16.0/24', 0, '10.0.16.2', 0)"
for address in 10.0.16.2 10.0.16.50 10.0.16.51; do ip addr add "$address/32" dev lo; done

# The board: every request answered with a small JSON body after the delay.
cat > "$work/board.py" <<'EOF'
import sys, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
delay = float(sys.argv[1]) / 1000
class Board(BaseHTTPRequestHandler):
    def do_GET(self):
        time.sleep(delay)
        body = b'{"currentCoins":0,"busy":false}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
ThreadingHTTPServer.daemon_threads = True
ThreadingHTTPServer(("10.0.16.2", 80), Board).serve_forever()
EOF
python3 "$work/board.py" "$delay_ms" &
pids="$pids $!"

TALUVEX_PORTAL_HOST=127.0.0.1 TALUVEX_PORTAL_PORT=80 "$build/services/portal/taluvex_portal" \
  > "$work/portal.out" 2>&1 &
pids="$pids $!"
until grep -q "listening on" "$work/portal.out"; do sleep 0.1; done

cat > "$work/customers.py" <<'EOF'
import http.client, socket, sys, threading, time
loops = int(sys.argv[1])
def connection(source):
    c = http.client.HTTPConnection("127.0.0.1", 80, timeout=15, source_address=(source, 0))
    return c
def poll(c):
    c.request("GET", "/api/sub/status?sid=s")
    r = c.getresponse()
    r.read()
    return r.status
hog = {"asked": 0, "answered": 0}
stop = threading.Event()
def hog_loop():
    c = connection("10.0.16.50")
    while not stop.is_set():
        try:
            status = poll(c)
            hog["asked"] += 1
            hog["answered"] += status == 200
        except (OSError, http.client.HTTPException):
            c.close()
            c = connection("10.0.16.50")
threads = [threading.Thread(target=hog_loop) for _ in range(loops)]
for t in threads:
    t.start()
time.sleep(1)
answered = 0
took = []
for _ in range(30):
    c = connection("10.0.16.51")
    begun = time.time()
    try:
        answered += poll(c) == 200
        took.append(time.time() - begun)
    except (OSError, http.client.HTTPException):
        pass
    c.close()
    time.sleep(0.1)
stop.set()
for t in threads:
    t.join()
took.sort()
p50 = took[len(took) // 2] * 1000 if took else float("nan")
print(f"other customer: {answered} of 30 answered by the board (p50 {p50:.0f} ms); "
      f"hog ({loops} loops): {hog['answered']} of {hog['asked']}")
EOF
echo "load $(cut -d' ' -f1-3 /proc/loadavg); board delay ${delay_ms} ms"
python3 "$work/customers.py" "$loops"
