// What the portal installed for a paying client, all keyed by its address, removed when its
// session ends: the mark rule of its uploads, its pair of tether counters and its shaping
// classes. Pausing leaves them in place.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "session/presence.hpp"

namespace taluvex::session {

// The address the client's objects are keyed by: the stored one, unless it is empty or
// "unknown" (rows from before addresses were stored), else the neighbour table's for the MAC.
std::optional<std::string> teardown_address(const std::optional<std::string>& client_ip,
                                            const std::string& mac, const Neighbours& neighbours);

// Removes the three kinds of objects of the address, each step on its own, so that one
// failure never keeps the others; then "shaping torn down for <ip> (vlan=<vlan or None>)".
// Never throws.
void teardown_shaping(const std::string& address);
// The same for the clients of one pass, their marks and counters in one nft batch and their
// classes in a few tc processes; the log lines stay per client.
void teardown_shaping(const std::vector<std::string>& addresses);

}  // namespace taluvex::session
