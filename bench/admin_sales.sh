#!/usr/bin/env bash
# The sales desk on a full box, through the release program over HTTP from the LAN's client
# namespace, set up as for admin_frame.sh (bench/admin_box.sh; see bench/README.md). The
# database: 200,000 vouchers over 400 days (100,000 sold, a fifth of those by the boards of
# 25 segments; 100,000 batch cards never used), 50,000 extend sales in the outbox, 1,000,000
# audit rows, 50 segments (25 selling vouchers, 25 on guest grants with 200 grants each) and
# 20 past collections per coin box. Measures:
#   - GET /vouchers deep (offset 100,000, in all and in a status tab), /sales for 30 days
#     and for the extend sales, /collections: 20 requests one after the other (curl's time);
#   - the statements each page runs, counted by sqlite's own trace (bench/sqltrace.c preloaded
#     into the admin: every connection it opens is traced);
#   - the two CSV downloads whole (100,000 sales, 1,000,000 audit rows): rows per second and
#     the growth of the admin's peak resident size (its high-water mark reset before each);
#   - the write lock held by a revoke, an extend and a batch of 100, as a second process sees
#     it: a writer that begins an immediate transaction every 5 ms logs how long each begin
#     waited (its busy handler retries every 0.1 ms), matched against the posts' times; then
#     revokes again with 20,000 active vouchers.
# Runs the optimised program of the bench build inside the test sandbox:
#   cmake --preset bench && cmake --build --preset bench --target taluvex_admin taluvex_coin_fake
#   tests/support/sandbox bench/admin_sales.sh
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=/run/admin-sales-bench
. "$root/bench/admin_box.sh"

admin_pid=""
writer_pid=""
trap 'kill $admin_pid $writer_pid 2>/dev/null || true' EXIT
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"

# The system's table with its authorized set: a revoke takes the device out of it after its
# commit, as on the box.
nft -f - <<'EOF'
table inet taluvex {
  set authorized_macs { type ether_addr; flags timeout; }
}
EOF

start_admin() {
  env TALUVEX_ADMIN_HOST=$box TALUVEX_ADMIN_PORT=8080 "$@" "$admin_bin" >> "$work/admin.out" 2>&1 &
  admin_pid=$!
  until ip netns exec lan curl -s -o /dev/null "$url/static/admin.css"; do sleep 0.1; done
  cookie=$(ip netns exec lan curl -sS -o /dev/null -D - -H "Origin: $url" --data-raw "$password_form" \
    "$url/login" | sed -n 's/^[Ss]et-[Cc]ookie: *\(taluvex_admin_session=[^;]*\).*/\1/p')
  [ -n "$cookie" ] || { echo "sign-in failed" >&2; exit 1; }
}
stop_admin() {
  kill "$admin_pid" && wait "$admin_pid" || true
  admin_pid=""
}
get() { ip netns exec lan curl -sS -H "Cookie: $cookie" "$@"; }

# --- the database ------------------------------------------------------------------------------

# A first start makes the admin's own tables and indexes (the audit log, the ledger, the list's
# and the sale time's indexes); the rows go in with the admin stopped, in one transaction.
start_admin
stop_admin
now=$(date +%s)
start=$(date +%s.%N)
sqlite3 "$db" <<EOF
BEGIN;
-- Voucher i was made at now - 1 h - (i / 100) * 4.8 h: batches of 100 share their created_at.
-- Even i are sold (one in five by a segment's board, source 'esp'), odd i are batch cards never
-- used, which are not sales. The sales of the last two days are active, paused, expired or
-- revoked (100 active), the older ones expired or now and then revoked; the cards of the last
-- 30 days are pending, older ones expired.
INSERT INTO vouchers (code, mac, minutes_total, minutes_used, validity_minutes, created_at,
  first_used_at, last_seen_at, expires_at, status, source, source_vlan, paid_pesos, paid_coins)
SELECT printf('S%07d', i),
  CASE WHEN sold THEN printf('02:00:00:%02x:%02x:%02x', i / 65536 % 256, i / 256 % 256, i % 256) ELSE '' END,
  60, CASE WHEN sold THEN 30 ELSE 0 END, 60, made,
  CASE WHEN sold THEN made + 60 END, CASE WHEN sold THEN made + 1800 END,
  CASE WHEN sold THEN $now + 86400 ELSE made + 30 * 86400 END,
  CASE WHEN sold AND i < 1000 THEN CASE i / 2 % 5 WHEN 0 THEN 'active' WHEN 1 THEN 'paused'
      WHEN 4 THEN 'revoked' ELSE 'expired' END
    WHEN sold THEN CASE WHEN i / 2 % 50 = 0 THEN 'revoked' ELSE 'expired' END
    WHEN i < 15000 THEN 'pending' ELSE 'expired' END,
  CASE WHEN NOT sold THEN 'custom' WHEN i % 10 = 2 THEN 'esp' ELSE 'vend' END,
  CASE WHEN sold AND i % 10 = 2 THEN 11 + 2 * (i / 10 % 25) END,
  CASE WHEN sold THEN 5 ELSE 0 END, CASE WHEN sold THEN 1 ELSE 0 END
FROM (SELECT value AS i, value % 2 = 0 AS sold, $now - 3600 - value / 100 * 17280 AS made
      FROM generate_series(0, 199999));
-- One extend sale a minute back from now, each of a sold voucher.
INSERT INTO sale_records (tlx_id, event_id, ts_unix, code, c, m, k, acked_at)
SELECT 'TLX-BENCH', value, $now - value * 60, printf('S%07d', value * 4 % 200000), 5, 30, 'extend',
  CASE WHEN value > 100 THEN $now - value * 60 + 30 END FROM generate_series(1, 50000);
-- One audit row a second back from now; the details hold commas and quotes, which the CSV
-- quotes.
INSERT INTO audit_log (ts_unix, actor, action, target_kind, target_id, details_json, ip)
SELECT $now - value, 'owner', CASE value % 3 WHEN 0 THEN 'voucher.extend' WHEN 1 THEN 'voucher.revoke'
  ELSE 'rate.toggle' END, 'voucher', printf('S%07d', value * 2 % 200000),
  '{"minutes": 30, "validity_minutes": 30, "paid_pesos": 5}', '10.0.10.50'
FROM generate_series(1, 1000000);
-- 50 segments: odd VLANs sell vouchers through their board, even ones give guest grants.
INSERT INTO remote_vendos (vlan, subnet, created_at, centralize_vouchers)
SELECT value, '10.0.' || value || '.0/24', 1, value % 2 FROM generate_series(10, 59);
INSERT INTO guest_grants (vlan, ros_id, name, comment, status, created_at, updated_at)
SELECT 10 + 2 * (value % 25), '*' || value, 'g' || value, 'v|5|30|1440m', 'expired',
  $now - value * 600, $now - value * 600 FROM generate_series(1, 5000);
-- 20 collections of every box, one each 15 days.
INSERT INTO cashbox_ledger (device_key, collected_at, period_from, expected_coins, expected_pesos,
  odo_coins, odo_pesos, odo_custom, odo_sales, counted_coins, note, created_at)
SELECT CASE WHEN box = 0 THEN 'opi' ELSE 'vlan:' || (9 + box) END, $now - k * 15 * 86400,
  $now - (k + 1) * 15 * 86400, 100, 100, (20 - k) * 100, (20 - k) * 100, 0, (20 - k) * 100, NULL, '',
  $now - k * 15 * 86400
FROM (SELECT b.value AS box, c.value AS k FROM generate_series(0, 50) b, generate_series(1, 20) c);
INSERT INTO config (key, value, updated_at) VALUES ('bench_writer', '0', 1);
COMMIT;
EOF
echo "filled in $(echo "$(date +%s.%N) - $start" | bc | cut -c1-5) s; database $(du -m "$db" | cut -f1) MB:" \
  "$(sqlite3 "$db" "SELECT (SELECT COUNT(*) FROM vouchers) || ' vouchers, ' ||
    (SELECT COUNT(*) FROM sale_records) || ' sale records, ' || (SELECT COUNT(*) FROM audit_log) ||
    ' audit rows, ' || (SELECT COUNT(*) FROM remote_vendos) || ' segments'")"
sqlite3 "$db" "PRAGMA wal_checkpoint(TRUNCATE)" > /dev/null
start_admin

# --- the pages ---------------------------------------------------------------------------------

pages=("/vouchers" "/vouchers?offset=100000" "/vouchers?status=expired&offset=100000"
  "/sales?range=30d" "/sales?source=extend" "/sales?range=all&source=extend" "/collections")

# curl's time_total of 20 requests one after the other, after two unmeasured: median, max.
page_times() {
  local answer
  answer=$(get -o "$work/page.html" -w '%{http_code}' "$url$1")
  [ "$answer" = 200 ] || { echo "GET $1 answered $answer" >&2; exit 1; }
  get -o /dev/null "$url$1"
  for _ in $(seq 20); do get -o /dev/null -w '%{time_total}\n' "$url$1"; done | sort -n |
    awk '{t[NR] = $1} END {printf "median %.1f ms, max %.1f ms", t[int((NR + 1) / 2)] * 1000, t[NR] * 1000}'
  echo "; $(wc -c < "$work/page.html") bytes, $(grep -c '<tr' "$work/page.html" || true) table rows"
}
echo "== pages (load $(cut -d' ' -f1 /proc/loadavg))"
for page in "${pages[@]}"; do echo "  $page: $(page_times "$page")"; done

# --- the downloads -----------------------------------------------------------------------------

kb() { awk -v key="$1:" '$1 == key {print $2}' "/proc/$admin_pid/status"; }
download() {
  local path=$1 before taken
  echo 5 > "/proc/$admin_pid/clear_refs"  # the high-water mark starts again from the RSS now
  before=$(kb VmHWM)
  taken=$(get -o "$work/download.csv" -w '%{http_code} %{time_total} %{size_download}' "$url$path")
  set -- $taken
  [ "$1" = 200 ] || { echo "GET $path answered $1" >&2; exit 1; }
  local rows=$(($(wc -l < "$work/download.csv") - 1))
  echo "  $path: $rows rows, $(awk -v b="$3" 'BEGIN {printf "%.1f MB", b / 1048576}') in" \
    "$(awk -v t="$2" 'BEGIN {printf "%.2f s", t}'), $(awk -v n=$rows -v t="$2" 'BEGIN {printf "%.0f", n / t}') rows/s;" \
    "peak RSS $(awk -v a="$before" -v b="$(kb VmHWM)" 'BEGIN {printf "%.1f MB, growth %.2f MB", b / 1024, (b - a) / 1024}')"
}
# The first of each on a fresh start of the admin.
stop_admin
start_admin
echo "== downloads (load $(cut -d' ' -f1 /proc/loadavg)); RSS after sign-in $(awk '$1 == "VmRSS:" {printf "%.1f MB", $2 / 1024}' "/proc/$admin_pid/status")"
for _ in 1 2 3; do
  download "/sales/export.csv?range=all"
  download "/audit/export.csv?range=all"
done
echo "  first lines of the audit download:"
head -3 "$work/download.csv" | sed 's/^/    /'

# --- the write lock ----------------------------------------------------------------------------

# The other writer: begins an immediate transaction every 5 ms, updates one row, commits; one
# line per transaction: "<begin asked, CLOCK_MONOTONIC ns> <wait for the lock, ns> <rc>".
cat > "$work/writer.c" <<'EOF'
#include <signal.h>
#include <sqlite3.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t stop;
static void on_term(int sig) { (void)sig; stop = 1; }
static long long ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}
/* Retry every 0.1 ms for up to 10 s: the wait is the lock's, not a back-off's. */
static int busy(void* ctx, int n) {
  (void)ctx;
  if (n >= 100000) return 0;
  usleep(100);
  return 1;
}
int main(int argc, char** argv) {
  sqlite3* db;
  sqlite3_stmt* up;
  char line[96];
  if (argc != 3 || sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, NULL) != SQLITE_OK) return 2;
  FILE* out = fopen(argv[2], "w");
  if (!out) return 2;
  setvbuf(out, NULL, _IOLBF, 0);
  signal(SIGTERM, on_term);
  sqlite3_busy_handler(db, busy, NULL);
  sqlite3_prepare_v2(db, "UPDATE config SET value = ?1 WHERE key = 'bench_writer'", -1, &up, NULL);
  long long next = ns();
  for (long long i = 0; !stop; ++i) {
    next += 5000000;
    long long t = ns();
    if (next > t) {
      struct timespec d = {(time_t)(next / 1000000000), (long)(next % 1000000000)};
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &d, NULL);
    } else {
      next = t;
    }
    long long asked = ns();
    int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", NULL, NULL, NULL);
    long long got = ns();
    if (rc == SQLITE_OK) {
      sqlite3_bind_int64(up, 1, i);
      rc = sqlite3_step(up) == SQLITE_DONE ? 0 : 1;
      sqlite3_reset(up);
      if (sqlite3_exec(db, "COMMIT", NULL, NULL, NULL) != SQLITE_OK) rc = 2;
    }
    snprintf(line, sizeof line, "%lld %lld %d\n", asked, got - asked, rc);
    fputs(line, out);
  }
  return 0;
}
EOF
cc -O2 -o "$work/writer" "$work/writer.c" -lsqlite3

# The posts, one after the other with 100 ms between them, each's start and end on the same
# clock as the writer's; then each post's figures against the writer's log.
cat > "$work/posts.py" <<'EOF'
import http.client, os, sqlite3, statistics, sys, time

COOKIE, ORIGIN, DB, LOG = os.environ["COOKIE"], os.environ["ORIGIN"], os.environ["DB"], os.environ["LOG"]

def post(path, body):
    c = http.client.HTTPConnection("10.0.10.1", 8080, timeout=60)
    c.request("POST", path, body, {"Cookie": COOKIE, "Origin": ORIGIN,
                                   "Content-Type": "application/x-www-form-urlencoded"})
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, r.getheader("Location") or "", data

conn = sqlite3.connect(f"file:{DB}?mode=ro", uri=True)
active = [row[0] for row in conn.execute(
    "SELECT code FROM vouchers WHERE status = 'active' ORDER BY created_at DESC, code DESC LIMIT 40")]
conn.close()
rounds = int(sys.argv[1])
kinds = sys.argv[2].split(",") if len(sys.argv) > 2 else ["revoke", "extend", "batch"]
posts = []  # (kind, start ns, end ns)
time.sleep(2)  # the writer alone first
idle = (time.monotonic_ns() - 2_000_000_000, time.monotonic_ns())
for kind in kinds:
    for i in range(rounds if kind != "batch" else max(1, rounds // 4)):
        t0 = time.monotonic_ns()
        if kind == "revoke":
            status, location, _ = post(f"/vouchers/{active[i]}/revoke", "")
            ok = "flash=revoked" in location
        elif kind == "extend":
            status, location, _ = post(f"/vouchers/{active[20 + i]}/extend", "minutes=30&paid_pesos=5")
            ok = "flash=extended" in location
        else:
            status, location, body = post("/vouchers/batch", "quantity=100&minutes=60")
            ok = status == 200 and body.count(b'<div class="voucher">') == 100
        t1 = time.monotonic_ns()
        if not ok:
            raise SystemExit(f"{kind}: {status} {location}")
        posts.append((kind, t0, t1))
        time.sleep(0.1)
time.sleep(0.1)

begins = []
with open(LOG) as f:
    for line in f:
        asked, waited, rc = map(int, line.split())
        begins.append((asked, waited, rc))
failed = sum(1 for b in begins if b[2] != 0)

def waits_during(spans):
    return [w for a, w, _ in begins if any(a <= t1 and a + w >= t0 for t0, t1 in spans)]

def ms(x):
    return f"{x / 1e6:.2f}"

idle_waits = waits_during([idle])
print(f"  writer alone, 2 s: {len(idle_waits)} begins, longest wait {ms(max(idle_waits))} ms")
for kind in kinds:
    spans = [(t0, t1) for k, t0, t1 in posts if k == kind]
    waits = waits_during(spans)
    times = sorted((t1 - t0) for t0, t1 in spans)
    longest = max(waits) if waits else 0
    print(f"  {kind}: {len(spans)} posts, each answered in median {ms(statistics.median(times))} ms "
          f"(max {ms(times[-1])}); {len(waits)} begins of the writer during them, "
          f"{sum(1 for w in waits if w > 1_000_000)} waited over 1 ms; longest wait {ms(longest)} ms")
print(f"  writer: {len(begins)} transactions, {failed} failed")
EOF

echo "== the write lock (load $(cut -d' ' -f1 /proc/loadavg))"
for run in 1 2; do
  "$work/writer" "$db" "$work/writer.log" &
  writer_pid=$!
  ip netns exec lan env COOKIE="$cookie" ORIGIN="$url" DB="$db" LOG="$work/writer.log" \
    /usr/bin/python3 "$work/posts.py" 20
  kill "$writer_pid" && wait "$writer_pid" || true
  writer_pid=""
  [ "$run" = 2 ] || echo "  --"
done

# Revoke again with 20,000 active vouchers (the newest expired sales made active by plain SQL):
# whether another session holds the device is one lookup of its MAC, whatever their number.
more=$((20000 - $(sqlite3 "$db" "SELECT COUNT(*) FROM vouchers WHERE status = 'active'")))
sqlite3 "$db" "UPDATE vouchers SET status = 'active' WHERE code IN (SELECT code FROM vouchers
  WHERE status = 'expired' AND mac <> '' ORDER BY created_at DESC LIMIT $more)"
echo "== the write lock of revoke, $(sqlite3 "$db" "SELECT COUNT(*) FROM vouchers WHERE status = 'active'") active vouchers (load $(cut -d' ' -f1 /proc/loadavg))"
"$work/writer" "$db" "$work/writer.log" &
writer_pid=$!
ip netns exec lan env COOKIE="$cookie" ORIGIN="$url" DB="$db" LOG="$work/writer.log" \
  /usr/bin/python3 "$work/posts.py" 20 revoke
kill "$writer_pid" && wait "$writer_pid" || true
writer_pid=""

# --- statements --------------------------------------------------------------------------------

# With the trace preloaded: every statement the admin's connections ran while one page was
# served (nothing else was asked of it meanwhile), with sqlite's own time for each.
cc -O2 -shared -fPIC -o "$work/sqltrace.so" "$root/bench/sqltrace.c" -ldl -lsqlite3
stop_admin
start_admin LD_PRELOAD="$work/sqltrace.so" SQL_TRACE="$work/sql.trace"
get -o /dev/null "$url/vouchers"  # the thread's first page
traced() {
  : > "$work/sql.trace"
  "$@"
  sleep 0.2
}
show_trace() {
  echo "  $1: $(grep -c '^open' "$work/sql.trace" || true) connections opened," \
    "$(grep -c '^stmt' "$work/sql.trace" || true) statements"
  [ -n "${2:-}" ] || awk '$1 == "stmt" {ns = $2; $1 = ""; $2 = ""; sub(/^ +/, "");
    printf "    %7.2f ms  %s\n", ns / 1e6, substr($0, 1, 150)}' "$work/sql.trace"
}
echo "== statements (sqlite's trace; its ms are sqlite's own, under the trace)"
for page in "${pages[@]}" "/sales/export.csv?range=all" "/audit/export.csv?range=all"; do
  traced get -o /dev/null "$url$page"
  show_trace "GET $page"
done
code=$(sqlite3 "$db" "SELECT code FROM vouchers WHERE status = 'active' ORDER BY created_at DESC, code DESC LIMIT 1")
post() { get -o /dev/null -H "Origin: $url" --data-raw "$2" "$url$1"; }
traced post "/vouchers/$code/revoke" ""
show_trace "POST revoke"
code=$(sqlite3 "$db" "SELECT code FROM vouchers WHERE status = 'active' ORDER BY created_at DESC, code DESC LIMIT 1")
traced post "/vouchers/$code/extend" "minutes=30&paid_pesos=5"
show_trace "POST extend"
traced post /vouchers/batch "quantity=100&minutes=60"
show_trace "POST batch of 100" brief
echo "machine after: load $(cut -d' ' -f1-3 /proc/loadavg)"
