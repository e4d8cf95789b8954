#!/usr/bin/env bash
# Slow clients against the admin and the portal as programs, from the client namespace behind
# the box's LAN interface (see bench/README.md): while many connections each send the start of
# a request and then a byte a second (a request head that never ends, or a form body announced
# at 9,000 bytes), a client from another address asks again and again, each on a new
# connection: how many of its requests were answered within 5 s, how long after its first
# request the first was, and their p50 and p99.
#   admin:  256 slow bodies (POST /login) from 16 addresses; the operator's GET /about.
#           340 slow readers from 85 addresses, each with 300 GET /login sent at once and its
#           answers read at 2-8 KB/s; the operator's GET /about. The same with readers of a
#           script at 16 KB/s, which the admin may not displace.
#           The operator's Sales CSV (25,000 rows) read at 20 KB/s, with a 16 KB and with the
#           default receive buffer, while 340 slow heads from 85 addresses, opened again as the
#           admin closes them, keep every place: how much came, whole or cut.
#           85 guessers posting wrong passwords from one MAC, each taking a fresh address after
#           every refusal; the owner signs in every 2 s from a device of its own, by turns with
#           the browser it signed in with before and with a new one: how many got through.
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

# The slow clients' and guessers' addresses (.100 on) and the fresh customers' (.220 on), in
# namespace lan.
for i in $(seq 100 250); do ip -n lan addr add "10.0.10.$i/24" dev lan0; done
addresses() { seq "$1" $(($1 + $2 - 1)) | sed 's/^/10.0.10./' | paste -sd,; }

# The other client's requests, each on a new connection from its addresses in turn, for secs:
# how many of them were answered within 5 s (with 200 when only200), and their p50 and p99.
cat > "$work/probe.py" <<'EOF'
import socket, time
# The head of the answer to request, sent on a new connection from source (b"" for none).
def ask(source, port, request, limit):
    c = socket.create_connection(("10.0.10.1", port), timeout=limit, source_address=(source, 0))
    c.sendall(request)
    reply = b""
    while b"\r\n\r\n" not in reply:
        more = c.recv(4096)
        if not more:
            break
        reply += more
    c.close()
    return reply
def probe(port, request, sources, secs, only200=False):
    took, asked, n, first = [], 0, 0, None
    sources = sources.split(",")
    start = time.time()
    until = start + secs
    while time.time() < until:
        source = sources[n % len(sources)]
        n += 1
        asked += 1
        begun = time.time()
        try:
            reply = ask(source, port, request, 5)
            if reply.startswith(b"HTTP/1.1 200" if only200 else b"HTTP/1.1 "):
                took.append(time.time() - begun)
                first = time.time() - start if first is None else first
        except OSError:
            pass
        time.sleep(0.2)
    took.sort()
    p = lambda q: took[min(len(took) - 1, int(q * len(took)))] * 1000 if took else float("nan")
    return (f"answered {len(took)} of {asked}, the first {first if first is not None else float('nan'):.1f} s in; "
            f"p50 {p(0.5):.1f} ms, p99 {p(0.99):.1f} ms")
EOF

cat > "$work/slow.py" <<'EOF'
import socket, sys, threading, time
from probe import probe
(port, start, per_address, sources, secs, request, probe_from) = sys.argv[1:8]
port, per_address, secs = int(port), int(per_address), float(secs)
start = start.encode().decode("unicode_escape").encode()
request = request.encode().decode("unicode_escape").encode()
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
answered = probe(port, request, probe_from, secs)
stop = True
print(f"{len(held)} held; {answered}")
EOF
slow() { (cd "$work" && ip netns exec lan python3 slow.py "$@"); }

# Slow readers: per_address connections from each source, each sending `pipelined` requests at
# once with a small receive buffer and reading its answers at 2 to 8 KB/s, or at rate bytes a
# second when given; the probe as above.
cat > "$work/read.py" <<'EOF'
import random, socket, sys, threading, time
from probe import probe
(port, request, pipelined, per_address, sources, secs, operator, probe_from) = sys.argv[1:9]
rate = int(sys.argv[9]) if len(sys.argv) > 9 else 0
port, pipelined, per_address, secs = int(port), int(pipelined), int(per_address), float(secs)
request = request.encode().decode("unicode_escape").encode() * pipelined
operator = operator.encode().decode("unicode_escape").encode()
held = []
for source in sources.split(","):
    for _ in range(per_address):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.bind((source, 0))
        try:
            s.connect(("10.0.10.1", port))
            s.sendall(request)
            s.setblocking(False)
            held.append((s, rate // 4 if rate else random.randint(2, 8) * 1024 // 4))
        except OSError:
            s.close()
stop = False
def read_slowly():
    while not stop:
        for s, quarter in held:
            try:
                s.recv(quarter)
            except OSError:
                pass
        time.sleep(0.25)
threading.Thread(target=read_slowly, daemon=True).start()
time.sleep(2)
answered = probe(port, operator, probe_from, secs, only200=True)
stop = True
print(f"{len(held)} held; {answered}")
EOF

# The operator's export under a flood of slow heads: per_address connections from each source
# each send the start of a head and a byte a second, and are opened again whenever the server
# closes them (displaced for a newer one, or cut at the head's time-out), so that every place
# stays taken; meanwhile one export per receive buffer (0: the kernel's own) is read at rate
# bytes a second: how much of it came, and whether whole (its last chunk) or cut.
cat > "$work/export.py" <<'EOF'
import select, socket, sys, threading, time
(port, head, per_address, sources, request, buffers, rate) = sys.argv[1:8]
port, per_address, rate = int(port), int(per_address), int(rate)
head = head.encode().decode("unicode_escape").encode()
request = request.encode().decode("unicode_escape").encode()
def open_head(source):
    s = socket.socket()
    s.bind((source, 0))
    try:
        s.connect(("10.0.10.1", port))
        s.sendall(head)
    except OSError:
        pass
    return s
slots = [[source, open_head(source)] for source in sources.split(",") for _ in range(per_address)]
stop = False
reopened = [0]
def flood():
    last_trickle = time.time()
    while not stop:
        poller = select.poll()
        by_fd = {}
        for slot in slots:
            poller.register(slot[1], select.POLLIN | select.POLLHUP | select.POLLERR)
            by_fd[slot[1].fileno()] = slot
        for fd, _ in poller.poll(50):
            slot = by_fd[fd]
            try:
                ended = slot[1].recv(4096) == b""
            except OSError:
                ended = True
            if ended:
                slot[1].close()
                slot[1] = open_head(slot[0])
                reopened[0] += 1
        if time.time() - last_trickle >= 1:
            last_trickle = time.time()
            for slot in slots:
                try:
                    slot[1].send(b"x")
                except OSError:
                    pass
results = {}
def read(buffer):
    s = socket.socket()
    if buffer:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, buffer)
    s.bind(("10.0.10.50", 0))
    s.connect(("10.0.10.1", port))
    # An admin that keeps the connection but sends nothing more has cut the export too.
    s.settimeout(30)
    s.sendall(request)
    got, tail, began = 0, b"", time.time()
    while True:
        allowed = rate * (time.time() - began) - got
        if allowed < 1024:
            time.sleep(0.02)
            continue
        try:
            more = s.recv(int(min(allowed, 65536)))
        except OSError:
            more = b""
        if not more:
            break
        got += len(more)
        tail = (tail + more)[-16:]
        if tail.endswith(b"\r\n0\r\n\r\n"):
            break
    whole = tail.endswith(b"\r\n0\r\n\r\n")
    results[buffer] = (got, time.time() - began, whole)
threading.Thread(target=flood, daemon=True).start()
time.sleep(2)
readers = [threading.Thread(target=read, args=(int(b),)) for b in buffers.split(",")]
for t in readers:
    t.start()
for t in readers:
    t.join()
stop = True
for buffer, (got, took, whole) in sorted(results.items()):
    kind = f"{buffer // 1024} KB receive buffer" if buffer else "default receive buffer"
    state = "whole" if whole else "cut"
    print(f"{kind}: {got / 1048576:.2f} MB in {took:.1f} s, {state}")
print(f"slow heads opened again {reopened[0]} times")
EOF

# A sign-in on a connection of its own: the answer's Location ("" for none) and the known
# device's mark it set; for guess.py (the flood) and owner.py (the owner's sign-ins).
cat > "$work/sign_in.py" <<'EOF'
from probe import ask
def sign_in(source, port, form, cookie=""):
    head = (f"POST /login HTTP/1.1\r\nHost: 10.0.10.1:{port}\r\nConnection: close\r\n"
            f"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {len(form)}\r\n")
    if cookie:
        head += f"Cookie: {cookie}\r\n"
    try:
        reply = ask(source, port, (head + "\r\n" + form).encode(), 30)
    except OSError:
        return "", ""
    location, mark = "", ""
    for line in reply.decode("latin-1").split("\r\n"):
        name, _, value = line.partition(":")
        if name.lower() == "location":
            location = value.strip()
        if name.lower() == "set-cookie" and value.strip().startswith("taluvex_admin_device="):
            mark = value.strip().split(";")[0]
    return location, mark
EOF
cat > "$work/guess.py" <<'EOF'
import sys, threading, time
from sign_in import sign_in
(port, guessers, sources, secs) = sys.argv[1:5]
port, guessers, sources, secs = int(port), int(guessers), sources.split(","), float(secs)
taken, answers, refused = [0], [0], [0]
lock = threading.Lock()
def fresh():
    with lock:
        taken[0] += 1
        return sources[(taken[0] - 1) % len(sources)]
until = time.time() + secs
def guess():
    source = fresh()
    while time.time() < until:
        location, _ = sign_in(source, port, "password=a+guess")
        with lock:
            answers[0] += 1
        if location.endswith("error=invalid"):
            with lock:
                refused[0] += 1
            source = fresh()
threads = [threading.Thread(target=guess) for _ in range(guessers)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(f"guessers: {answers[0]} answers, {refused[0]} refused by the password, "
      f"{taken[0]} addresses taken (of {len(sources)}, in turn)")
EOF
cat > "$work/owner.py" <<'EOF'
import sys, time
from sign_in import sign_in
(port, source, form, mark, secs) = sys.argv[1:6]
port, secs = int(port), float(secs)
through = {"known": 0, "new": 0}
asked = {"known": 0, "new": 0}
until = time.time() + secs
n = 0
while time.time() < until:
    browser = "known" if n % 2 == 0 else "new"
    n += 1
    began = time.time()
    location, _ = sign_in(source, port, form, mark if browser == "known" else "")
    asked[browser] += 1
    through[browser] += location == "/dashboard"
    time.sleep(max(0, 2 - (time.time() - began)))
print(f"owner: known browser {through['known']} of {asked['known']}, "
      f"new browser {through['new']} of {asked['new']}")
EOF

# 25,000 sold vouchers for the operator's export.
now=$(date +%s)
sqlite3 "$db" "INSERT INTO vouchers (code, mac, minutes_total, minutes_used, validity_minutes,
  created_at, first_used_at, last_seen_at, expires_at, status, source, paid_pesos, paid_coins)
SELECT printf('S%07d', value), printf('02:00:00:%02x:%02x:%02x', value / 65536 % 256, value / 256 % 256, value % 256),
  60, 30, 60, $now - value * 60, $now - value * 60 + 60, $now - value * 60 + 1800, $now - value * 60 + 3600,
  'expired', 'vend', 5, 1 FROM generate_series(1, 25000)"
start_admin
cookie=$(cookie_of lan)
echo "admin, 256 slow bodies from 16 addresses, the operator's GET /about:"
slow 8080 "POST /login HTTP/1.1\r\nHost: $box:8080\r\nOrigin: $url\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 9000\r\n\r\npassword=" \
  16 "$(addresses 100 16)" "$secs" \
  "GET /about HTTP/1.1\r\nHost: $box:8080\r\nCookie: $cookie\r\nConnection: close\r\n\r\n" 10.0.10.50
sleep 3
echo "admin, 340 slow readers from 85 addresses (300 GET /login each), the operator's GET /about:"
(cd "$work" && ip netns exec lan python3 read.py 8080 "GET /login HTTP/1.1\r\nHost: $box:8080\r\n\r\n" \
  300 4 "$(addresses 100 85)" "$secs" \
  "GET /about HTTP/1.1\r\nHost: $box:8080\r\nCookie: $cookie\r\nConnection: close\r\n\r\n" 10.0.10.50)
sleep 3
# Readers the admin may not displace: above the minimum rate it asks of a reader.
echo "admin, 340 readers at 16 KB/s from 85 addresses (300 GET /static/dashboard.js each), the operator's GET /about:"
(cd "$work" && ip netns exec lan python3 read.py 8080 "GET /static/dashboard.js HTTP/1.1\r\nHost: $box:8080\r\n\r\n" \
  300 4 "$(addresses 100 85)" "$secs" \
  "GET /about HTTP/1.1\r\nHost: $box:8080\r\nCookie: $cookie\r\nConnection: close\r\n\r\n" 10.0.10.50 16384)
sleep 3
echo "admin, the operator's Sales CSV (25,000 rows) read at 20 KB/s while 340 slow heads from 85 addresses keep every place:"
(cd "$work" && ip netns exec lan python3 export.py 8080 "GET /about HTTP/1.1\r\nHost: $box:8080\r\nX-Slow: " \
  4 "$(addresses 100 85)" \
  "GET /sales/export.csv?range=all HTTP/1.1\r\nHost: $box:8080\r\nCookie: $cookie\r\n\r\n" \
  16384,0 20480)
sleep 3
# The guessers on the client namespace's link (one MAC), the owner on lan2's (another).
echo "admin, 85 guessers from fresh addresses of one MAC, the owner's sign-ins every 2 s:"
mark=$(cd "$work" && ip netns exec lan2 python3 -c 'import sys; from sign_in import sign_in
print(sign_in("10.0.10.52", 8080, sys.argv[1])[1])' "$password_form")
[ -n "$mark" ] || { echo "the owner's sign-in set no mark" >&2; exit 1; }
(cd "$work" && ip netns exec lan python3 guess.py 8080 85 "$(addresses 100 120)" "$secs") &
guessers=$!
(cd "$work" && ip netns exec lan2 python3 owner.py 8080 10.0.10.52 "$password_form" "$mark" "$secs")
wait "$guessers"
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
