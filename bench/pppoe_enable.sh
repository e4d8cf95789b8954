#!/usr/bin/env bash
# The PPPoE switch turned on while the supervisor's unit takes 20 s to start (see
# bench/README.md): how long another admin page waits meanwhile, and the whole enable post
# against the sum of the commands it runs, each timed on its own. systemd is the tests'
# stand-in (a bash script; `start taluvex-pppoe` sleeps 20 s), nft is real. Runs the optimised
# admin of the bench build inside the test sandbox:
#   cmake --preset bench && cmake --build --preset bench --target taluvex_admin taluvex_coin_fake
#   tests/support/sandbox bench/pppoe_enable.sh
# (PRESET=ci runs the test build instead.)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build/${PRESET:-bench}
work=/run/pppoe-enable-bench
. "$root/bench/admin_box.sh"

# The unit: inactive until started; a start takes 20 s.
export TALUVEX_FAKE_DIR=$work/fake TALUVEX_FAKE_LOG=$work/commands.log
mkdir -p "$TALUVEX_FAKE_DIR"
: > "$TALUVEX_FAKE_LOG"
cat > "$TALUVEX_FAKE_DIR/systemctl.sh" <<'EOF'
state=$TALUVEX_FAKE_DIR/unit-state
[ "$2" = taluvex-pppoe ] || exit 0
case "$1" in
  is-active) s=$(cat "$state" 2>/dev/null || echo inactive); echo "$s"; [ "$s" = active ];;
  start) sleep 20; echo active > "$state";;
  stop) echo inactive > "$state";;
esac
exit 0
EOF

trap 'kill $admin_pid 2>/dev/null || true' EXIT
start_admin
cookie=$(cookie_of lan)

ms() { echo $((($(date +%s%N) - $1) / 1000000)); }

# The enable, and meanwhile GET /pppoe once a second while the unit starts.
config='pppoe_enabled=on&pppoe_vlan_id=100&pppoe_subnet=10.0.100.0%2F24&pppoe_max_sessions=30&pppoe_dns='
started=$(date +%s%N)
ip netns exec lan curl -sS -o /dev/null -D "$work/enable.head" -H "Cookie: $cookie" -H "Origin: $url" \
  --data-raw "$config" "$url/pppoe/config" &
enable_pid=$!
until grep -q $'^systemctl\tstart\ttaluvex-pppoe' "$TALUVEX_FAKE_LOG"; do sleep 0.05; done
for _ in 1 2 3 4 5; do
  sleep 1
  ip netns exec lan curl -sS -o /dev/null -w 'GET /pppoe during the start: %{http_code} in %{time_total} s\n' \
    -H "Cookie: $cookie" "$url/pppoe"
done
wait "$enable_pid"
echo "enable post: $(ms "$started") ms, answer $(sed -n 's/^[Ll]ocation: *//p' "$work/enable.head" | tr -d '\r')"

# The same commands one by one (the unit stopped again first).
echo inactive > "$TALUVEX_FAKE_DIR/unit-state"
total=0
for step in "nft -c -f /etc/nftables.conf" "nft -f /etc/nftables.conf" \
    "systemctl restart taluvex-portal" "systemctl enable taluvex-pppoe" \
    "systemctl is-active taluvex-pppoe" "systemctl start taluvex-pppoe"; do
  t=$(date +%s%N)
  $step > /dev/null || true
  took=$(ms "$t")
  total=$((total + took))
  echo "  $step: $took ms"
done
echo "sum of the commands: $total ms"
