# The checks of a booted box, shared by the boot tests of the container (boot_test.sh) and of
# the emulated armhf board (boot_armhf_test.sh). The sourcing test defines in_box (a command
# run on the box), fail and $work, and makes the namespace lan-device: a LAN device behind the
# box's eth1, unpaid. The test's own namespace is the WAN host's.
WAN_HOST=198.51.100.1
CLIENT_IP=10.0.10.50
BOX_IP=10.0.10.1
LAN_NET=10.0.10.0/24

portal_fell_back() {
  grep -q "falling back to 0.0.0.0" <<<"$(in_box journalctl -b -u taluvex-portal --no-pager)"
}

on_lan() { ip netns exec lan-device "$@"; }
# Up to 90 s (WITHIN_SECONDS, for a wait known to be longer) for what comes up after the boot
# (addresses, services waiting for them), however long each try takes.
within() {
  local end=$((SECONDS + ${WITHIN_SECONDS:-90}))
  while ((SECONDS < end)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.5
  done
  return 1
}
http_code() { curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$@" || true; }
tcp_open() { timeout 3 bash -c "exec 3<>/dev/tcp/$1/$2" 2>/dev/null; }

# Every half second a device's fetch through what a test runs ("time code" a line, the code the
# command given prints) into $work/flow.log, until stop_flow.
start_flow() {
  : >"$work/flow.log"
  rm -f "$work/flow.stop"
  (while [ ! -e "$work/flow.stop" ]; do
    echo "$(date +%T.%N) $("$@")" >>"$work/flow.log"
    sleep 0.5
  done) &
  flow=$!
}
stop_flow() {
  touch "$work/flow.stop"
  wait "$flow" 2>/dev/null || true
  flow=
}
# Fetches of the flow that were not the WAN host's: any answer from something else (the portal)
# at once, but a time-out only when the next fetch timed out too, as one slow fetch is the
# machine's load, not the device cut off.
bad_fetches() {
  awk '{ bad = 0 }
    $2 != "200" && $2 != "000" { print }
    $2 == "000" && last == "000" { if (!shown) print prev; print; bad = 1 }
    { shown = bad; last = $2; prev = $0 }' "$1"
}
# The sale of a voucher's code in the sales outbox under the box's identifier, made before any
# admin page was opened: a box without a hardware identity has one from its firewall's start.
sale_stored() {
  local label=$1 code=$2 id stored
  id=$(in_box cat /etc/taluvex/tlx_id 2>/dev/null || true)
  stored=$(in_box sqlite3 -cmd '.timeout 5000' /var/lib/taluvex/state.db \
    "SELECT 'under:' || tlx_id FROM sale_records WHERE code='$code'" || true)
  if [ -z "$stored" ]; then
    fail "$label: the sale of $code is not in sale_records: $(in_box journalctl --no-pager -o cat | grep -E 'sale not queued|TLX-ID' | tail -n 3)"
  elif [ "$stored" = under: ] || { [ -n "$id" ] && [ "$stored" != "under:$id" ]; }; then
    fail "$label: the sale of $code is kept under '${stored#under:}', not the box's identifier '$id'"
  else
    echo "$label: the sale of $code is stored ${stored/:/ }"
  fi
}

UNITS=(taluvex-firewall taluvex-coin taluvex-api taluvex-portal taluvex-session taluvex-admin)
# One unit at a time: is-active with several succeeds when any one is active.
all_active() {
  local unit
  for unit in "${UNITS[@]}"; do in_box systemctl is-active --quiet "$unit" || return 1; done
}
lan_address() { in_box ip -4 -o addr show dev eth1 | grep -q " $BOX_IP/24 "; }
portal_answers() { [ "$(on_lan curl -s -o /dev/null -w '%{http_code}' --max-time 3 "http://$BOX_IP/")" = 302 ]; }
# The LAN address, not all addresses, as the portal's and the admin's listening sockets.
listening_on_lan() {
  local sockets
  sockets=$(in_box ss -Hltn)
  grep -q " $BOX_IP:80 " <<<"$sockets" && grep -q " $BOX_IP:8080 " <<<"$sockets"
}
wan_address() { in_box ip -4 -o addr show dev eth0 | awk '{print $4}' | cut -d/ -f1 | head -n 1; }

check_box() {
  local label=$1 failed_before=$failed
  within all_active ||
    fail "$label: not every service is active: $(in_box systemctl is-active "${UNITS[@]}" | tr '\n' ' ')"
  in_box nft list table inet taluvex >/dev/null 2>&1 || fail "$label: the table inet taluvex is not loaded"
  within lan_address || fail "$label: eth1 does not hold $BOX_IP/24: $(in_box ip -4 -o addr show dev eth1)"
  within portal_answers || fail "$label: the portal does not answer on http://$BOX_IP/"
  within listening_on_lan ||
    fail "$label: the portal and the admin do not listen on $BOX_IP: $(in_box ss -Hltn | tr -s ' ' | tr '\n' ';')"
  local admin
  admin=$(on_lan curl -s -o /dev/null -w '%{http_code}' --max-time 5 "http://$BOX_IP:8080/" || true)
  [ "$admin" = 302 ] || [ "$admin" = 200 ] || fail "$label: the admin answers $admin on http://$BOX_IP:8080/"
  [ "$(in_box cat /proc/sys/net/ipv4/ip_forward)" = 1 ] || fail "$label: forwarding is off"

  # The WAN side: reachable for the box's own traffic, closed to the box's services.
  within wan_address_given || fail "$label: the WAN got no address"
  local wan_ip
  wan_ip=$(wan_address)
  in_box ping -c 1 -W 2 "$WAN_HOST" >/dev/null 2>&1 || fail "$label: the box does not reach its WAN"
  # The WAN host answers the LAN's addresses through the box, so an unpaid device's packets
  # that got through would be answered even with the box's masquerading off.
  [ -z "$wan_ip" ] || ip route replace "$LAN_NET" via "$wan_ip"
  for port in 80 8080 8728; do
    if tcp_open "$wan_ip" "$port"; then fail "$label: port $port of the WAN address $wan_ip is open"; fi
  done
  # An unpaid device on the LAN: the box answers it, the internet does not.
  if on_lan ping -c 1 -W 2 "$WAN_HOST" >/dev/null 2>&1; then
    fail "$label: an unpaid device pings the WAN"
    # What let it through: the sets and the chains as the box holds them then.
    { in_box nft list ruleset
      in_box sqlite3 -cmd '.timeout 5000' /var/lib/taluvex/state.db \
        "SELECT code, status, mac, manual_pause, billed_at FROM vouchers"; } \
      >"$work/ruleset-${label// /-}.log" 2>&1 || true
  fi
  if [ "$(on_lan curl -s --max-time 3 "http://$WAN_HOST:8081/" || true)" = internet ]; then
    fail "$label: an unpaid device reaches a WAN web server"
  fi
  echo "$label: checked (WAN address $wan_ip)"
  if [ "$failed" != "$failed_before" ] || [ "$failed" != 0 ]; then
    # What the box's own steps said, then the last of everything.
    { in_box journalctl -b --no-pager -o short-monotonic -u 'taluvex-*' -u NetworkManager \
        -t taluvex-lan-repair | grep -E 'taluvex|nmcli|lan-|eth1|policy' | tail -n 150
      echo "---"
      in_box journalctl -b --no-pager -n 100; } >"$work/journal-${label// /-}.log" 2>&1 || true
  fi
}
wan_address_given() { [ -n "$(wan_address)" ]; }
