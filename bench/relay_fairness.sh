#!/usr/bin/env bash
# The sub-vendo relay's fairness between devices. Devices are addresses on lo, each with a MAC
# of its own in its segment's neighbour table (a veth named as the segment's interface), so that
# the portal knows them by MAC as a box does; boards are addresses on lo too, and the portal
# (role server) listens on 127.0.0.1.
#   One board: <devices> devices of segment 16 poll its board from <loops> keep-alive loops each
#   (the board answering each poll after the delay) while another customer of the same board
#   polls 30 times, one poll after another: how many of the customer's polls the board answered.
#   DEAD=1: the devices are on segment 14 and press Done at its board, which drops every packet,
#   while a customer of segment 17 polls its own board (answering after the delay) 30 times.
#   cmake --preset bench && cmake --build --preset bench --target taluvex_portal taluvex_coin_fake
#   [DEAD=1] tests/support/sandbox bench/relay_fairness.sh [devices, default 1] [loops each,
#     default 8] [board delay ms, default 50]
# Give build=$PWD/build/ci for the tests' ASan build.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${build:-$root/build/bench}
devices=${1:-1}
loops=${2:-8}
delay_ms=${3:-50}
dead=${DEAD:-0}
work=/run/relay-fairness-bench
db=/var/lib/taluvex/state.db
[ -f /run/.taluvex-sandbox ] || { echo "run it inside tests/support/sandbox" >&2; exit 2; }
mkdir -p "$work"
pids=""
trap 'kill $pids 2>/dev/null || true' EXIT

if [ "$dead" = 1 ]; then
  devices_vlan=14 customer_vlan=17
else
  devices_vlan=16 customer_vlan=16
fi

# The coin daemon's test build creates the database; the portal then runs in role server.
"$build/tests/taluvex_coin_fake" > "$work/coin.out" 2>&1 &
until [ -s "$db" ] && sqlite3 "$db" "SELECT 1 FROM rates LIMIT 1" >/dev/null 2>&1; do sleep 0.1; done
kill $! && wait $! || true
sqlite3 "$db" "INSERT INTO config VALUES ('device_role', 'server', 0)
  ON CONFLICT(key) DO UPDATE SET value = excluded.value"
for vlan in $(echo "$devices_vlan $customer_vlan" | tr ' ' '\n' | sort -u); do
  sqlite3 "$db" "INSERT INTO remote_vendos (vlan, subnet, created_at, esp_ip, esp_seen_at)
    VALUES ($vlan, '10.0.$vlan.0/24', 0, '10.0.$vlan.2', 0)"
  ip addr add "10.0.$vlan.2/32" dev lo
  ip addr add "10.0.$vlan.51/32" dev lo
done
# The devices: 10.0.<vlan>.60 on, each with its MAC.
ip link add "eth0.$devices_vlan" type veth peer name devicespeer
ip link set "eth0.$devices_vlan" up
for ((i = 0; i < devices; i++)); do
  address=10.0.$devices_vlan.$((60 + i))
  ip addr add "$address/32" dev lo
  ip neigh replace "$address" lladdr "$(printf '02:00:00:00:%02x:%02x' "$devices_vlan" "$i")" \
    dev "eth0.$devices_vlan" nud permanent
done
if [ "$dead" = 1 ]; then
  nft "add table inet dead_board; add chain inet dead_board in { type filter hook input priority 0; };
    add rule inet dead_board in ip daddr 10.0.$devices_vlan.2 tcp dport 80 drop"
fi

# A board: every request answered with a small JSON body after the delay.
cat > "$work/board.py" <<'PY'
import sys, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
delay = float(sys.argv[2]) / 1000
class Board(BaseHTTPRequestHandler):
    def answer(self):
        time.sleep(delay)
        body = b'{"currentCoins":0,"busy":false}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    do_GET = answer
    do_POST = answer
    def log_message(self, *args):
        pass
ThreadingHTTPServer.daemon_threads = True
ThreadingHTTPServer((sys.argv[1], 80), Board).serve_forever()
PY
python3 "$work/board.py" "10.0.$customer_vlan.2" "$delay_ms" &
pids="$pids $!"
# A relay before the board listens would put the board in its back-off for the whole run.
until (exec 3<>"/dev/tcp/10.0.$customer_vlan.2/80") 2>/dev/null; do sleep 0.1; done

TALUVEX_PORTAL_HOST=127.0.0.1 TALUVEX_PORTAL_PORT=80 "$build/services/portal/taluvex_portal" \
  > "$work/portal.out" 2>&1 &
pids="$pids $!"
until grep -qs "listening on" "$work/portal.out"; do sleep 0.1; done

cat > "$work/customers.py" <<'PY'
import http.client, sys, threading, time
devices, loops, devices_vlan, customer_vlan, dead = (int(a) for a in sys.argv[1:6])
def connection(source):
    return http.client.HTTPConnection("127.0.0.1", 80, timeout=15, source_address=(source, 0))
def ask(c, change):
    if change:
        c.request("POST", "/api/sub/done", body="{}", headers={"Content-Type": "application/json"})
    else:
        c.request("GET", "/api/sub/status?sid=s")
    r = c.getresponse()
    r.read()
    return r.status
loopers = {"asked": 0, "answered": 0}
stop = threading.Event()
def loop(source):
    c = connection(source)
    while not stop.is_set():
        try:
            status = ask(c, dead)
            loopers["asked"] += 1
            loopers["answered"] += status == 200
        except (OSError, http.client.HTTPException):
            c.close()
            c = connection(source)
threads = [threading.Thread(target=loop, args=(f"10.0.{devices_vlan}.{60 + d}",))
           for d in range(devices) for _ in range(loops)]
for t in threads:
    t.start()
time.sleep(1)
answered = 0
took = []
for _ in range(30):
    c = connection(f"10.0.{customer_vlan}.51")
    begun = time.time()
    try:
        answered += ask(c, False) == 200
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
where = "another segment's" if dead else "the same board's"
print(f"{where} customer: {answered} of 30 answered by its board (p50 {p50:.0f} ms); "
      f"{devices} devices x {loops} loops: {loopers['answered']} of {loopers['asked']} answered")
PY
echo "load $(cut -d' ' -f1-3 /proc/loadavg); board delay ${delay_ms} ms; dead board: $dead"
python3 "$work/customers.py" "$devices" "$loops" "$devices_vlan" "$customer_vlan" "$dead"
