// The networks the box routes between: the primary LAN, each sub-vendo segment, the PPPoE
// subscribers' subnet and the WAN's own networks. Two of them overlapping give the box two
// routes for one range, and customers (or the operator) on one side lose the other; so every
// change that sets one of them is checked against all the others before anything is stored
// or run, and the refusal names what it collides with.
#pragma once

#include <optional>
#include <string>

#include "admin/frame/network_outcome.hpp"
#include "common/base/ipv4.hpp"

namespace taluvex::admin::networks {

// Who holds a network. A change replaces its own owner's networks, so those are not checked.
enum class Owner { lan, segments, pppoe, wan };

struct Collision {
  Owner owner = Owner::lan;
  ipv4::Network network;
  std::string label;  // for the operator: "the main LAN 10.0.10.0/24", ...
};

struct Check {
  bool readable = true;                // false: some owner's networks could not be read (logged)
  std::optional<Collision> collision;  // the first network the candidate overlaps
};

// The candidate against every network of the box but those of `replaced`; the main LAN's are
// the stored subnet and both ends of a pending subnet change.
Check first_overlap(const ipv4::Network& candidate, Owner replaced);

// Why a static WAN address (canonical CIDR) and gateway cannot be used, as the error to answer
// (invalid_address, invalid_gateway, server, or wan_overlap naming the network), or none. The
// system page and the setup wizard both set it.
std::optional<network::Outcome> static_wan_refused(const std::string& cidr,
                                                   const std::string& gateway);

// The detail of a failed WAN switch's answer: whether the WAN that worked before it is back
// ("" when no WAN was up before it). Both WAN editors answer with it.
std::string wan_switch_failure_detail(const std::optional<bool>& previous_wan_back);

}  // namespace taluvex::admin::networks
