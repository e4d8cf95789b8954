# Sourced by the portal's load scripts inside the sandbox, with coin_bin, db and work set: the
# box's LAN and a customer namespace "lan" behind it (client_mac), and the coin daemon's test
# build serving the coin socket in role vendo (coin_pid).

# The box's LAN (eth1) and a customer namespace behind it; eth0 carries the upload tree.
ip netns add lan
ip link add eth1 type veth peer name lan0
ip addr add 10.0.10.1/24 dev eth1
ip link set eth1 up
ip link set lan0 netns lan
ip -n lan link set lo up
ip -n lan addr add 10.0.10.50/24 dev lan0
ip -n lan link set lan0 up
ip link add eth0 type veth peer name eth0-p
ip link set eth0 up
client_mac=$(ip -n lan -j link show lan0 | sed 's/.*"address":"\([^"]*\)".*/\1/')

# The coin daemon's test build: a first run creates the database (idling in role server on
# x86_64), the second serves the coin socket in role vendo.
mkdir -p /run/taluvex-fake-gpio
: > /run/taluvex-fake-gpio/edges
"$coin_bin" > "$work/coin.out" 2>&1 &
until [ -s "$db" ] && sqlite3 "$db" "SELECT 1 FROM rates LIMIT 1" >/dev/null 2>&1; do sleep 0.1; done
kill $! && wait $! || true
sqlite3 "$db" "INSERT INTO config VALUES ('device_role', 'vendo', 0)
  ON CONFLICT(key) DO UPDATE SET value = excluded.value"
"$coin_bin" > "$work/coin.out" 2>&1 &
coin_pid=$!
until [ -S /run/taluvex/coin.sock ]; do sleep 0.1; done
