# Sourced by the admin's load scripts inside the sandbox, with root and work set. Sets the
# programs of the bench build (admin_bin, coin_bin), the database (db), the admin's address
# (box, url) and the signer's; makes the box's LAN and the client namespace "lan" (10.0.10.50,
# and signer), a second client 10.0.10.52 in namespace "lan2" on a link of its own (the frame
# takes 16 connections from one address, so 20 come from two), and a database with the owner's
# password (password_form) and a finished wizard. The coin daemon's first run made the
# database, and the admin needs nothing else from it. A caller may name another build tree in
# build (the ASan build of the tests, when no bench build is at hand). Then the functions the
# scripts share: starting the admin and signing in, its memory, the programs it ran, and the
# pollers of a cheap page.
build=${build:-$root/build/bench}
admin_bin=$build/services/admin/taluvex_admin
coin_bin=$build/tests/taluvex_coin_fake
db=/var/lib/taluvex/state.db
box=10.0.10.1
url=http://$box:8080
signer=10.0.10.51

[ -f /run/.taluvex-sandbox ] || { echo "run it inside tests/support/sandbox" >&2; exit 2; }
mkdir -p "$work"

. "$root/bench/portal_box.sh"
kill "$coin_pid" && wait "$coin_pid" || true
ip -n lan addr add "$signer/24" dev lan0
ip netns add lan2
ip link add eth1b type veth peer name lan1
ip link set eth1b up
ip link set lan1 netns lan2
ip -n lan2 link set lo up
ip -n lan2 addr add 10.0.10.52/24 dev lan1
ip -n lan2 link set lan1 up
ip route add 10.0.10.52/32 dev eth1b

# The owner's password (made with Python's hashlib.scrypt, n=16384 r=8 p=1, as the admin
# stores it) and a finished wizard.
password_form='password=p%C3%A4ssw%C3%B6rd+%E2%82%B1100+%E6%97%A5%E6%9C%AC'
sqlite3 "$db" "INSERT INTO config (key, value, updated_at) VALUES
  ('owner_password_hash', 'scrypt\$AQIDBAUGBwgJCgsMDQ4PEA==\$orO4mwWcmz+dwI+14iVEFU1UBBFx76hbAMulE2Pt2ag=', 1),
  ('wizard_completed', '1', 1), ('lan_iface', 'eth1', 1)
  ON CONFLICT(key) DO UPDATE SET value = excluded.value"

# The admin on the box's address (admin_pid, its output in $work/admin.out), the words given
# run before it (valgrind and its options, say); returns once it answers the client namespace.
admin_pid=""
start_admin() {
  env TALUVEX_ADMIN_HOST=$box TALUVEX_ADMIN_PORT=8080 "$@" "$admin_bin" > "$work/admin.out" 2>&1 &
  admin_pid=$!
  until ip netns exec lan curl -s -o /dev/null "$url/static/admin.css"; do sleep 0.1; done
}

# The session cookie of the owner's sign-in from namespace $1, from address $2 when given (the
# namespace's first address otherwise). A failed sign-in ends the script.
cookie_of() {
  local cookie
  cookie=$(ip netns exec "$1" curl -sS -o /dev/null -D - ${2:+--interface "$2"} -H "Origin: $url" \
    --data-raw "$password_form" "$url/login" |
    sed -n 's/^[Ss]et-[Cc]ookie: *\(taluvex_admin_session=[^;]*\).*/\1/p')
  [ -n "$cookie" ] || { echo "sign-in failed" >&2; exit 1; }
  echo "$cookie"
}

# The admin's memory: a field of its /proc status in kB, and kB as MB.
status_kb() { awk -v key="$1:" '$1 == key {print $2}' "/proc/$admin_pid/status"; }
mb() { awk -v kb="$1" 'BEGIN {printf "%.1f MB", kb / 1024}'; }

# The programs an strace log shows started, by name with their counts, on one line.
programs() {
  grep -o 'execve("[^"]*"' "$1" | sed 's/execve("//; s/"$//' | xargs -r -n1 basename | sort | uniq -c | tr -s ' \n' ' '
}

# GET /about from 20 connections for $secs seconds, 10 each from lan (session $cookie) and lan2
# ($cookie2): each wrk's requests/s, p50 and p99, and its answers that were not 2xx and socket
# errors, on one line.
pollers() {
  ip netns exec lan wrk -t2 -c10 -d"${secs}s" --latency -H "Cookie: $cookie" "$url/about" > "$work/wrk.1" &
  local one=$!
  ip netns exec lan2 wrk -t2 -c10 -d"${secs}s" --latency -H "Cookie: $cookie2" "$url/about" > "$work/wrk.2" &
  wait $one $!
  cat "$work"/wrk.* | awk '
    /^ +50%/ {p50 = $2}
    /^ +99%/ {p99 = $2}
    /Non-2xx/ {other = other ", " $NF " not 2xx"}
    /Socket errors/ {other = other ", socket errors:" substr($0, index($0, ":") + 1)}
    /Requests\/sec/ {printf "%s%s req/s, p50 %s, p99 %s%s", sep, $2, p50, p99, other; sep = "; "; other = ""}
    END {printf "\n"}'
}
