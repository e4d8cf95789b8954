#include "admin/network/overlap.hpp"

#include <fmt/format.h>

#include <exception>
#include <stdexcept>
#include <vector>

#include "admin/frame/admin.hpp"
#include "admin/frame/ipv4_forms.hpp"
#include "admin/network/lan_summaries.hpp"
#include "common/config/settings_store.hpp"
#include "common/lan/lan_guard.hpp"
#include "common/lan/remote_vendos.hpp"
#include "common/netconf/nm.hpp"

namespace taluvex::admin::networks {

namespace {

// The primary LAN's networks: the stored one and, while a subnet change is pending, the other
// end of it too, since a revert (or the change going live) puts the LAN there; none when either
// cannot be read.
std::optional<std::vector<ipv4::Network>> lan_networks() {
  const std::optional<ipv4::Network> lan = lan::read_network();
  std::optional<lan_guard::PendingLanChange> pending;
  if (!lan || !lan::read_pending(pending)) return std::nullopt;
  std::vector<ipv4::Network> networks{*lan};
  if (pending && pending->kind == lan_guard::KIND_SUBNET) {
    for (const std::string& end : {pending->old_value, pending->new_value}) {
      const std::optional<ipv4::Network> other = ipv4::parse_network(end, false);
      if (other && !(*other == *lan)) networks.push_back(*other);
    }
  }
  return networks;
}

// The networks of the owners other than `replaced`, in a fixed order; none when one cannot
// be read.
std::optional<std::vector<Collision>> claimed(Owner replaced) {
  std::vector<Collision> held;
  if (replaced != Owner::lan) {
    const std::optional<std::vector<ipv4::Network>> lan = lan_networks();
    if (!lan) return std::nullopt;
    for (const ipv4::Network& network : *lan) {
      held.push_back({Owner::lan, network, "the main LAN " + network.to_string()});
    }
  }
  if (replaced != Owner::segments) {
    std::vector<remote_vendos::Segment> segments;
    try {
      segments = remote_vendos::read_all();
    } catch (const std::exception& e) {
      logger()->error("network overlap: sub-vendo segments unreadable: {}", e.what());
      return std::nullopt;
    }
    for (const remote_vendos::Segment& segment : segments) {
      try {
        const std::string subnet = remote_vendos::subnet_for_vlan(segment.vlan);
        if (const auto net = ipv4::parse_network(subnet)) {
          held.push_back({Owner::segments, *net,
                          fmt::format("sub-vendo segment {} ({})", segment.vlan, subnet)});
        }
      } catch (const std::invalid_argument&) {
        // A hand-edited VLAN that forms no 10.0.<vlan>.0/24 holds no network.
      }
    }
  }
  if (replaced != Owner::pppoe) {
    // The subnet is claimed while PPPoE is off too, as its VLAN id is: switching it on must
    // not find its range taken.
    const std::optional<std::string> subnet = settings_store::read_text("pppoe_subnet");
    if (!subnet) return std::nullopt;
    if (const auto net = ipv4::parse_network(*subnet)) {
      held.push_back({Owner::pppoe, *net, "the PPPoE subnet " + net->to_string()});
    }
  }
  if (replaced != Owner::wan) {
    const std::optional<std::vector<nm::Ipv4Interface>> wan = nm::read_wan_ipv4_interfaces();
    if (!wan) {
      logger()->error("network overlap: the WAN's addresses unreadable");
      return std::nullopt;
    }
    for (const nm::Ipv4Interface& address : *wan) {
      held.push_back({Owner::wan, address.network(),
                      "the WAN network " + address.network().to_string()});
    }
  }
  return held;
}

}  // namespace

Check first_overlap(const ipv4::Network& candidate, Owner replaced) {
  const std::optional<std::vector<Collision>> held = claimed(replaced);
  if (!held) return {false, std::nullopt};
  for (const Collision& other : *held) {
    if (candidate.overlaps(other.network)) return {true, other};
  }
  return {};
}

// Each must be a host's unicast address, and neither may lie in the box's other networks, or
// the box would route the WAN's traffic to its own customers (and lose the way out).
std::optional<network::Outcome> static_wan_refused(const std::string& cidr,
                                                   const std::string& gateway) {
  const std::optional<ipv4::Network> network = ipv4::parse_network(cidr);
  const std::optional<std::uint32_t> address = ipv4::parse_address(cidr.substr(0, cidr.find('/')));
  const std::optional<std::uint32_t> via = ipv4::parse_address(gateway);
  if (!network || !address || !ipv4_forms::is_usable_host(*address, network->prefix)) {
    return network::error("invalid_address");
  }
  if (!via || *via == *address ||
      !ipv4_forms::is_usable_host(*via, network->contains(*via) ? network->prefix : 32)) {
    return network::error("invalid_gateway");
  }
  for (const ipv4::Network& wanted : {*network, ipv4::network_of(*via, 32)}) {
    const networks::Check overlap = networks::first_overlap(wanted, networks::Owner::wan);
    if (!overlap.readable) return network::error("server");
    if (overlap.collision) return network::error("wan_overlap", overlap.collision->label);
  }
  return std::nullopt;
}

std::string wan_switch_failure_detail(const std::optional<bool>& previous_wan_back) {
  if (!previous_wan_back) return "";
  return *previous_wan_back ? "the previous WAN connection is back"
                            : "the previous WAN connection did not come back either";
}

}  // namespace taluvex::admin::networks
