#!/usr/bin/env bash
# The admin's hardware tools and abuse page on a box set up as for admin_frame.sh (see
# bench/README.md), with the admin's scripted-GPIO build and the coin daemon's, which share one
# scripted chip, and systemd's stand-in for the unit taluvex-coin (tests/support/coin-systemctl:
# a real stop by SIGTERM and a real start):
#   - the hand-off of the pin test, the looper and the finder, round after round: from the
#     tool's start to its lines held, and from its last release to the coin daemon answering
#     on its socket again; every step timed from the chip's log, read as it grows;
#   - GET /api/system/pulse-finder-state with 1,000 events kept, 20 pollers (10 from each of
#     two addresses, as the frame takes 16 connections from one): p50, p99;
#   - GET /abuse over 1,000,000 log rows at offset 0 and 999,950 (and over none): the time of
#     a page, and the statements each page ran, counted by sqlite's own trace (a preloaded
#     shim registers sqlite3_trace_v2 on every connection the admin opens).
# Runs the optimised programs of the bench build inside the test sandbox:
#   cmake --preset bench && cmake --build --preset bench --target taluvex_admin_fake taluvex_coin_fake
#   tests/support/sandbox bench/admin_tools.sh [seconds per wrk run, default 10] [hand-off rounds, default 5]
# With PERF=1 in the environment, perf's profile of the admin under the finder's pollers.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
secs=${1:-10}
rounds=${2:-5}
work=/run/admin-tools-bench
. "$root/bench/admin_box.sh"
admin_fake=$build/services/admin/taluvex_admin_fake

# systemctl reaches the stand-in, which runs the coin daemon's test build as the unit.
export TALUVEX_FAKE_DIR=$work/fake TALUVEX_FAKE_LOG=$work/commands.log
export TALUVEX_COIN_FAKE_BIN=$coin_bin TALUVEX_COIN_UNIT_DIR=$work/coin-unit
mkdir -p "$TALUVEX_FAKE_DIR"
echo "exec $root/tests/support/coin-systemctl \"\$@\"" > "$TALUVEX_FAKE_DIR/systemctl.sh"
: > "$TALUVEX_FAKE_LOG"

admin_pid=""
trap 'kill $admin_pid 2>/dev/null || true; systemctl stop taluvex-coin || true' EXIT
start_admin() {
  env TALUVEX_ADMIN_HOST=$box TALUVEX_ADMIN_PORT=8080 "$@" "$admin_fake" >> "$work/admin.out" 2>&1 &
  admin_pid=$!
  until ip netns exec lan curl -s -o /dev/null "$url/static/admin.css"; do sleep 0.1; done
}
stop_admin() {
  kill "$admin_pid" && wait "$admin_pid" || true
  admin_pid=""
}
sign_in() {
  cookie=$(ip netns exec lan curl -sS -o /dev/null -D - -H "Origin: $url" --data-raw "$password_form" \
    "$url/login" | sed -n 's/^[Ss]et-[Cc]ookie: *\(taluvex_admin_session=[^;]*\).*/\1/p')
  [ -n "$cookie" ] || { echo "sign-in failed" >&2; exit 1; }
}

# The client side of the timings, in Python for its clock: HTTP to the admin, the chip's log
# read as it grows (each line stamped when first seen, polled every 0.2 ms), the coin socket.
cat > "$work/tools.py" <<'EOF'
import http.client, json, os, socket, statistics, sys, threading, time

URL_HOST, COOKIE, ORIGIN = "10.0.10.1", os.environ["COOKIE"], os.environ["ORIGIN"]
LOG = "/run/taluvex-fake-gpio/log"

def request(method, path, body=""):
    c = http.client.HTTPConnection(URL_HOST, 8080, timeout=60)
    headers = {"Cookie": COOKIE}
    if method == "POST":
        headers.update({"Origin": ORIGIN, "Content-Type": "application/x-www-form-urlencoded"})
    c.request(method, path, body, headers)
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, r.getheader("Location") or "", data

def serving():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(2)
    try:
        s.connect("/run/taluvex/coin.sock")
        s.sendall(b"status\n")
        return s.recv(4096).startswith(b"{")
    except OSError:
        return False
    finally:
        s.close()

class Log:
    """The chip's log, each entry with the time it was first seen."""
    def __init__(self):
        self.entries, self.pos, self.partial = [], os.path.getsize(LOG), b""
        self.lock, self.done = threading.Lock(), False
        threading.Thread(target=self.run, daemon=True).start()
    def run(self):
        fd = os.open(LOG, os.O_RDONLY)
        while not self.done:
            data = os.pread(fd, 1 << 16, self.pos)
            now = time.monotonic()
            if data:
                self.pos += len(data)
                lines = (self.partial + data).split(b"\n")
                self.partial = lines.pop()
                with self.lock:
                    for line in lines:
                        e = dict(kv.split("=", 1) for kv in line.decode().split(" "))
                        self.entries.append((now, e))
            time.sleep(0.0002)
        os.close(fd)
    def find(self, op, consumer_prefix, after=0.0, last=False):
        with self.lock:
            hits = [t for t, e in self.entries
                    if t >= after and e["op"] == op and e["consumer"].startswith(consumer_prefix)]
        return (hits[-1] if last else hits[0]) if hits else None
    def wait(self, op, consumer_prefix, after=0.0, limit=30.0):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            t = self.find(op, consumer_prefix, after)
            if t is not None:
                return t
            time.sleep(0.0005)
        raise SystemExit(f"no {op} by {consumer_prefix} in {limit} s")

def wait_serving(limit=30.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if serving():
            return time.monotonic()
        time.sleep(0.001)
    raise SystemExit("the coin daemon did not come back")

def handoff(tool, rounds):
    """Per round, in ms: start -> daemon's lines released, start -> tool's lines held,
    stop asked -> tool's last release (looper, finder), tool's last release -> daemon's lines
    requested again, tool's last release -> daemon answering on its socket; and the time of
    the start's answer."""
    consumer = {"tester": "taluvex-admin-gpio-test", "looper": "taluvex-admin-gpio-looper",
                "finder": "taluvex-pulse-finder"}[tool]
    held_op = "watch" if tool == "finder" else "request"
    figures = {k: [] for k in ("released", "held", "stopped", "requested", "serving", "answer")}
    for _ in range(rounds):
        wait_serving()
        log = Log()
        t0 = time.monotonic()
        if tool == "tester":
            answer = {}
            def post():
                answer["status"] = request("POST", "/system/gpio-test", "line=7&value=1&duration_secs=1")
                answer["t"] = time.monotonic()
            poster = threading.Thread(target=post)
            poster.start()
        else:
            status, location, _ = request("POST", f"/system/{'gpio-looper' if tool == 'looper' else 'pulse-finder'}/start")
            figures["answer"].append((time.monotonic() - t0) * 1000)
            assert "started" in location, location
        held = log.wait(held_op, consumer, t0)
        if tool == "tester":
            end = log.wait("release", consumer, held)
        else:
            time.sleep(1)
            t_stop = time.monotonic()
            status, location, _ = request("POST", f"/system/{'gpio-looper' if tool == 'looper' else 'pulse-finder'}/stop")
            assert "stopping" in location, location
        back = wait_serving()
        requested = log.wait("request", "taluvex-coin-slot", t0 if tool == "tester" else t_stop)
        if tool != "tester":
            end = log.find("release", consumer, t_stop, last=True)
            figures["stopped"].append((end - t_stop) * 1000)
        else:
            poster.join()
            assert "gpio_test_done" in answer["status"][1], answer["status"]
            figures["answer"].append((answer["t"] - t0) * 1000)
        log.done = True
        figures["released"].append((log.find("release", "taluvex-coin-", t0) - t0) * 1000)
        figures["held"].append((held - t0) * 1000)
        figures["requested"].append((requested - end) * 1000)
        figures["serving"].append((back - end) * 1000)
        time.sleep(0.5)
    def spread(xs):
        return f"{statistics.median(xs):.0f} ms (min {min(xs):.0f}, max {max(xs):.0f})" if xs else "-"
    print(f"{tool}, {rounds} rounds, median (min, max):")
    print(f"  start -> coin daemon's lines released: {spread(figures['released'])}")
    print(f"  start -> tool's lines held:            {spread(figures['held'])}")
    if figures["stopped"]:
        print(f"  stop asked -> tool's last release:     {spread(figures['stopped'])}")
    print(f"  tool's last release -> daemon's lines: {spread(figures['requested'])}")
    print(f"  tool's last release -> daemon serving: {spread(figures['serving'])}")
    print(f"  the start's answer came after:         {spread(figures['answer'])}"
          + ("  (the pin test answers once it has given the lines back, 1 s of drive included)" if tool == "tester" else ""))

def events():
    return len(json.loads(request("GET", "/api/system/pulse-finder-state")[2])["events"])

def fill_finder(kept):
    """Edges on every watched line, 16 a line at a time (the chip's queue), until the finder
    keeps `kept` events and has seen more than that."""
    state = json.loads(request("GET", "/api/system/pulse-finder-state")[2])
    lines = [w["line"] for w in state["watched"]]
    sent, ts = 0, 1_000_000_000
    while sent <= kept + 200:
        for line in lines:
            with open(f"/run/taluvex-fake-gpio/edges.{line}", "a") as f:
                f.write("".join(f"{ts + i * 1_000_000}\n" for i in range(16)))
            ts += 16_000_000
            sent += 16
        time.sleep(0.3)
    end = time.monotonic() + 10
    while events() != kept and time.monotonic() < end:
        time.sleep(0.1)
    print(f"edges written: {sent}; events kept: {events()}; "
          f"state answer: {len(request('GET', '/api/system/pulse-finder-state')[2])} bytes")

if sys.argv[1] == "handoff":
    handoff(sys.argv[2], int(sys.argv[3]))
elif sys.argv[1] == "fill-finder":
    fill_finder(int(sys.argv[2]))
EOF
tools() { ip netns exec lan env COOKIE="$cookie" ORIGIN="$url" /usr/bin/python3 "$work/tools.py" "$@"; }

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
mkdir -p /run/taluvex-fake-gpio
: > /run/taluvex-fake-gpio/log
systemctl start taluvex-coin
until [ -S /run/taluvex/coin.sock ]; do sleep 0.05; done
start_admin
sign_in

echo "== the hand-off (systemctl's stand-in; the daemon's stop reads the pulse line 300 ms more)"
tools handoff tester "$rounds"
tools handoff looper "$rounds"
tools handoff finder "$rounds"
echo "stand-in calls: $(cut -f1-3 "$TALUVEX_FAKE_LOG" | tr '\t' ' ' | sort | uniq -c | tr -s ' \n' ' ')"

summary() {
  awk '/Requests\/sec/ {rps = $2} /^ +50%/ {p50 = $2} /^ +99%/ {p99 = $2}
    /Non-2xx/ {other = other ", " $NF " not 2xx/3xx"} /Socket errors/ {other = other ", socket errors:" substr($0, index($0, ":") + 1)}
    END {printf "%s req/s, p50 %s, p99 %s%s", rps, p50, p99, other}' "$1"
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$admin_pid/stat"; }
pollers() {
  local path=$1 before after
  before=$(cpu_ticks)
  ip netns exec lan wrk -t2 -c10 -d"${secs}s" --latency -H "Cookie: $cookie" "$url$path" > "$work/wrk.a" &
  local first=$!
  ip netns exec lan2 wrk -t2 -c10 -d"${secs}s" --latency -H "Cookie: $cookie" "$url$path" > "$work/wrk.b"
  wait "$first"
  after=$(cpu_ticks)
  local n
  n=$(cat "$work"/wrk.[ab] | awk '/ requests in / {n += $1} END {print n}')
  echo "  .50: $(summary "$work/wrk.a")"
  echo "  .52: $(summary "$work/wrk.b")"
  echo "  admin CPU: $(awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v n="$n" \
    'BEGIN {printf "%.1f ms per 1,000 requests", t * 1000 / hz * 1000 / n}')"
}

echo "== GET /api/system/pulse-finder-state, 20 pollers (wrk -t2 -c10 from .50 and from .52), ${secs} s"
[ "$(ip netns exec lan curl -sS -o /dev/null -w '%{redirect_url}' -H "Cookie: $cookie" -H "Origin: $url" \
  -X POST "$url/system/pulse-finder/start")" = "$url/system/gpio-tools?flash=pulse_finder_started" ]
until [ "$(ip netns exec lan curl -sS -H "Cookie: $cookie" "$url/api/system/pulse-finder-state" |
  python3 -c 'import json, sys; print(len(json.load(sys.stdin)["watched"]))')" = 15 ]; do sleep 0.1; done
echo "with no events:"
pollers /api/system/pulse-finder-state
tools fill-finder 1000
echo "with 1,000 events:"
# PERF=1: where the admin's CPU goes while it answers them.
if [ -n "${PERF:-}" ]; then perf record -g -o "$work/perf.data" -p "$admin_pid" -- sleep "$secs" 2> /dev/null & perf_pid=$!; fi
pollers /api/system/pulse-finder-state
if [ -n "${PERF:-}" ]; then
  wait "$perf_pid"
  perf report -i "$work/perf.data" --no-children --stdio 2> /dev/null | grep -E '^ +[0-9.]+%' | head -25 || true
fi
ip netns exec lan curl -sS -o /dev/null -H "Cookie: $cookie" -H "Origin: $url" -X POST "$url/system/pulse-finder/stop"
until systemctl is-active taluvex-coin > /dev/null; do sleep 0.1; done
echo "admin RSS after: $(awk '$1 == "VmRSS:" {printf "%.1f MB", $2 / 1024}' "/proc/$admin_pid/status")"

# The abuse page. A page: curl's time_total of 20 requests one after the other (median, max).
page_times() {
  local offset=$1 t
  for _ in $(seq 20); do
    ip netns exec lan curl -sS -o /dev/null -w '%{time_total}\n' -H "Cookie: $cookie" "$url/abuse?offset=$offset"
  done | sort -n | awk '{t[NR] = $1} END {printf "median %.1f ms, max %.1f ms", t[int((NR + 1) / 2)] * 1000, t[NR] * 1000}'
}
# The statements one page ran: every statement the admin's connections started while the
# page was served (nothing else was asked of the admin meanwhile), with sqlite's own time for
# each.
cc -O2 -shared -fPIC -o "$work/sqltrace.so" "$root/bench/sqltrace.c" -ldl -lsqlite3
traced_page() {
  local offset=$1
  : > "$work/sql.trace"
  ip netns exec lan curl -sS -o "$work/abuse.html" -H "Cookie: $cookie" "$url/abuse?offset=$offset"
  sleep 0.2
  echo "  offset $offset: $(grep -c '^open' "$work/sql.trace" || true) connections opened," \
    "$(grep -c '^stmt' "$work/sql.trace" || true) statements; $(grep -c '<tr' "$work/abuse.html" || true) table rows on the page"
  awk '$1 == "stmt" {ns = $2; $1 = ""; $2 = ""; sub(/^ +/, ""); printf "    %7.2f ms  %s\n", ns / 1e6, substr($0, 1, 110)}' "$work/sql.trace"
}

echo "== GET /abuse"
abuse_figures() {
  local answer
  answer=$(ip netns exec lan curl -sS -o /dev/null -w '%{http_code} %{redirect_url}' -H "Cookie: $cookie" "$url/abuse")
  [ "$answer" = "200 " ] || { echo "GET /abuse answered $answer" >&2; exit 1; }
  for offset in 0 999950; do echo "  offset $offset: $(page_times "$offset")"; done
  stop_admin
  start_admin LD_PRELOAD="$work/sqltrace.so" SQL_TRACE="$work/sql.trace"
  sign_in  # sessions live in the admin's memory
  ip netns exec lan curl -sS -o /dev/null -H "Cookie: $cookie" "$url/abuse"  # the thread's first page
  echo " statements (sqlite's trace; the ms are sqlite's own, under the trace):"
  traced_page 0
  traced_page 999950
  stop_admin
  start_admin
  sign_in
}
# A few throttle rows, as a busy box has: 10 locked, 10 counting.
now=$(date +%s)
sqlite3 "$db" "INSERT INTO abuse_throttle (key, fail_count, last_attempt_at, locked_until_unix, consecutive_locks)
  SELECT 'mac:02:00:00:00:00:' || printf('%02x', value), 5, $now - value, $now + 600 + value, 1 FROM generate_series(1, 10);
  INSERT INTO abuse_throttle (key, fail_count, last_attempt_at, locked_until_unix, consecutive_locks)
  SELECT 'ip:10.0.10.' || (100 + value), 2, $now - value, 0, 0 FROM generate_series(1, 10);"
echo "no log rows:"
abuse_figures
start=$(date +%s.%N)
sqlite3 "$db" "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000)
  INSERT INTO abuse_log (ts_unix, key, event, fail_count, locked_until_unix, actor)
  SELECT $now - 1000000 + i, printf('mac:02:00:00:%02x:%02x:%02x', i / 65536 % 256, i / 256 % 256, i % 256),
         CASE i % 3 WHEN 0 THEN 'locked' WHEN 1 THEN 'manual_lock' ELSE 'unlocked' END,
         CASE i % 3 WHEN 0 THEN 5 END, CASE WHEN i % 3 < 2 THEN $now + 600 END,
         CASE i % 3 WHEN 0 THEN 'system' ELSE 'owner' END FROM n"
echo "1,000,000 log rows written in $(echo "$(date +%s.%N) - $start" | bc | cut -c1-5) s; database $(du -m "$db" | cut -f1) MB"
abuse_figures
echo "machine after: load $(cut -d' ' -f1-3 /proc/loadavg)"
