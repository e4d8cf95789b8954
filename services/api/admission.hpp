// Which segment a connection belongs to, judged by the box address it arrived at and the
// interface it arrived on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace taluvex::api {

inline constexpr std::int64_t VLAN_SERVER = 10;

// 10 for the loopback address or the box's primary-LAN address, v for 10.0.v.x with v from
// 11 to 254; none for anything else.
std::optional<std::int64_t> resolve_vlan(const std::string& local_ip);

// The interface an accepted TCP connection arrived on (its SYN's), from IP_PKTINFO set on the
// listening socket; none when the kernel does not say.
std::optional<std::string> arrival_iface(int fd);

// Whether a connection to local_ip, bound to vlan, came in where that address is served:
// lo for the loopback, the effective LAN interface for the primary LAN, eth0.<v> for a
// segment. The firewall's drop on eth0 is not the only guard then: the kernel accepts a
// packet for any of its addresses on any interface.
bool arrived_where_served(std::int64_t vlan, const std::string& local_ip,
                          const std::optional<std::string>& iface);

}  // namespace taluvex::api
