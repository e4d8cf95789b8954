# Sourced by the admin's load scripts inside the sandbox, with root and work set. Sets the
# programs of the bench build (admin_bin, coin_bin), the database (db), the admin's address
# (box, url) and the signer's; makes the box's LAN and the client namespace "lan" (10.0.10.50,
# and signer), a second client 10.0.10.52 in namespace "lan2" on a link of its own (the frame
# takes 16 connections from one address, so 20 come from two), and a database with the owner's
# password (password_form) and a finished wizard. The coin daemon's first run made the
# database, and the admin needs nothing else from it. A caller may name another build tree in
# build (the ASan build of the tests, when no bench build is at hand).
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
