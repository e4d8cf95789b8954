// Whether the WAN's address lies in a range a customer network also uses: the modem handing
// the box such an address leaves it with the same range on both sides, and nobody reaches the
// internet. The dashboard and the system page warn about it; moving the LAN is the operator's.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/base/ipv4.hpp"
#include "common/base/json.hpp"
#include "common/lan/remote_vendos.hpp"
#include "common/netconf/nm.hpp"

namespace taluvex::admin {

struct CollisionConflict {
  std::string label;   // "your customer network", "sub-vendo VLAN 11"
  std::string subnet;  // the customer network, host bits cleared
  bool operator==(const CollisionConflict&) const = default;
};

struct WanLanCollision {
  bool collision = false;
  std::optional<std::string> wan_ip;      // of the last overlapping pair found
  std::optional<std::string> wan_subnet;  // its network, host bits cleared
  std::vector<CollisionConflict> conflicts;  // one per customer network, in the order found
  bool operator==(const WanLanCollision&) const = default;
};

// The check over given networks: each WAN address against the primary LAN (when known), then
// the segments in their order (rows with an empty or unparsable subnet skipped).
WanLanCollision wan_lan_collision_of(const std::vector<nm::Ipv4Interface>& wan,
                                     const std::optional<ipv4::Network>& primary_lan,
                                     const std::vector<remote_vendos::Segment>& segments);

// The same over the live WAN addresses, the primary LAN and the segments. No collision when the
// WAN has no address or it cannot be read, so it never raises a false alarm. Never throws.
WanLanCollision wan_lan_collision();

nlohmann::ordered_json to_json(const WanLanCollision& c);

}  // namespace taluvex::admin
