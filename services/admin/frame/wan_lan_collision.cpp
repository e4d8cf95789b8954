/*
 * Compares each address on the WAN side with the customer networks and collects the overlaps for
 * the admin pages. The live form reads the addresses, the primary LAN and the segments, then hands
 * them to the form that works on given values alone, and the last step turns the result into JSON.
 * The only exception handling is in the live form.
 */
#include "admin/frame/wan_lan_collision.hpp"

#include <algorithm>

#include "common/base/text.hpp"
#include "common/lan/lan_layout.hpp"

namespace taluvex::admin {

namespace {

struct Customer {
  std::string label;
  ipv4::Network network;
};

bool overlap(const ipv4::Network& a, const ipv4::Network& b) {
  return a.contains(b.address) || b.contains(a.address);
}

}  // namespace

WanLanCollision wan_lan_collision_of(const std::vector<nm::Ipv4Interface>& wan,
                                     const std::optional<ipv4::Network>& primary_lan,
                                     const std::vector<remote_vendos::Segment>& segments) {
  WanLanCollision result;
  if (wan.empty()) return result;
  std::vector<Customer> customers;
  if (primary_lan) customers.push_back({"your customer network", *primary_lan});
  for (const remote_vendos::Segment& row : segments) {
    const std::string_view subnet = text::strip(row.subnet);
    if (subnet.empty()) continue;
    if (const auto network = ipv4::parse_network(subnet, false)) {
      customers.push_back({"sub-vendo VLAN " + std::to_string(row.vlan), *network});
    }
  }
  for (const nm::Ipv4Interface& address : wan) {
    const ipv4::Network wan_net = address.network();
    for (const Customer& customer : customers) {
      if (!overlap(wan_net, customer.network)) continue;
      result.collision = true;
      result.wan_ip = ipv4::format(address.address);
      result.wan_subnet = wan_net.to_string();
      const std::string subnet = customer.network.to_string();
      // Compared by subnet alone, so a network met by two WAN addresses, or used by two rows, is
      // listed once under the label that came first; the primary LAN goes ahead of the segments.
      const bool listed =
          std::any_of(result.conflicts.begin(), result.conflicts.end(),
                      [&](const CollisionConflict& c) { return c.subnet == subnet; });
      if (!listed) result.conflicts.push_back({customer.label, subnet});
    }
  }
  return result;
}

WanLanCollision wan_lan_collision() {
  try {
    const std::vector<nm::Ipv4Interface> wan = nm::wan_ipv4_interfaces();
    if (wan.empty()) return {};
    std::optional<ipv4::Network> lan;
    // Caught on its own, so that an unreadable LAN still leaves the segments to be compared.
    try {
      lan = lan_layout::network();
    } catch (const std::exception&) {
      // Left out of the comparison.
    }
    return wan_lan_collision_of(wan, lan, remote_vendos::list_all());
  } catch (const std::exception&) {
    return {};
  }
}

nlohmann::ordered_json to_json(const WanLanCollision& c) {
  nlohmann::ordered_json out;
  out["collision"] = c.collision;
  out["wan_ip"] = c.wan_ip ? nlohmann::ordered_json(*c.wan_ip) : nullptr;
  out["wan_subnet"] = c.wan_subnet ? nlohmann::ordered_json(*c.wan_subnet) : nullptr;
  // Set before the loop, so that no conflicts reads as an empty list and not as null.
  out["conflicts"] = nlohmann::ordered_json::array();
  for (const CollisionConflict& conflict : c.conflicts) {
    out["conflicts"].push_back({{"label", conflict.label}, {"subnet", conflict.subnet}});
  }
  return out;
}

}  // namespace taluvex::admin
