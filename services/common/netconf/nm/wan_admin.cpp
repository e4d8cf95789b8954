// The gate that opens the admin port to the WAN side. It opens for two reasons only: the LAN
// runs on the management-VLAN fallback (the WAN may then be the only way back into the box),
// or the operator asked for it to manage the box from the modem's LAN. Either way only from
// the network of a private WAN address, never from a public or carrier-grade NAT one, and it
// fails closed: whatever cannot be read keeps the admin shut.
#include <fmt/format.h>

#include "common/config/admin_port.hpp"
#include "common/config/settings_store.hpp"
#include "common/lan/lan_layout.hpp"
#include "common/netconf/nm.hpp"
#include "common/netconf/nm/internal.hpp"

namespace taluvex::nm {

namespace {

using internal::logger;

// A WAN prefix shorter than this is a provider's network rather than the operator's modem
// LAN; the gate then opens only the /24 around the box's own WAN address.
constexpr int WIDEST_GATE_PREFIX = 16;
constexpr int NARROWED_GATE_PREFIX = 24;

ipv4::Network gate_network(const Ipv4Interface& wan) {
  return wan.prefix >= WIDEST_GATE_PREFIX ? wan.network()
                                          : ipv4::network_of(wan.address, NARROWED_GATE_PREFIX);
}

Gate open_to_first_private(bool degraded, const std::string& reason) {
  const std::vector<Ipv4Interface> addresses = wan_ipv4_interfaces();
  for (const Ipv4Interface& wan : addresses) {
    if (!ipv4::is_rfc1918(wan.address)) continue;
    const std::optional<int> port = admin_port::recorded();
    if (!port) {
      logger()->warn("wan-admin: admin port unreadable — staying closed");
      return {};
    }
    return {true, gate_network(wan).to_string(),
            fmt::format("http://{}:{}", ipv4::format(wan.address), *port), reason};
  }
  if (addresses.empty()) {
    logger()->info(
        "wan-admin: no WAN address yet — staying closed for now (re-checked whenever the "
        "ruleset is regenerated)");
  } else {
    logger()->warn(
        "wan-admin: WAN address is not RFC1918 — refusing to open the admin (public/CGNAT "
        "exposure). {}",
        degraded ? "Recover via a VLAN-10 switch port or replace the LAN adapter."
                 : "The wan_admin_enabled toggle stays inert on a public WAN.");
  }
  return {};
}

}  // namespace

Gate wan_admin_open() {
  // A LAN setting that cannot be read says nothing about a missing adapter: taken for the
  // default interface it would open the admin as "degraded" on every box whose LAN is not
  // that one.
  const std::optional<lan_layout::LanState> lan = lan_layout::read_lan_state();
  if (!lan) {
    logger()->warn("wan-admin: LAN setting read failed ({}) — staying closed",
                   "database unreadable");
    return {};
  }
  const std::optional<bool> setting = settings_store::read_flag("wan_admin_enabled");
  if (!setting) {
    logger()->warn("wan-admin: setting read failed ({}) — treating as off", "database unreadable");
  }
  const bool enabled = setting.value_or(false);
  if (!lan->degraded && !enabled) return {};
  return open_to_first_private(lan->degraded, lan->degraded ? "degraded" : "enabled");
}

bool wan_admin_possible() {
  const std::optional<lan_layout::LanState> lan = lan_layout::read_lan_state();
  return lan && (lan->degraded || settings_store::read_flag("wan_admin_enabled").value_or(false));
}

}  // namespace taluvex::nm
