// The kernel's connection tracking, over nfnetlink (no process): the connections of clients
// whose access was taken away are ended here. The forward chain passes every packet of a
// tracked connection before it looks at the authorized set, so a client taken out of the set
// would keep its open connections, both ways, until they ended by themselves.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace taluvex::conntrack {

inline constexpr std::chrono::seconds NETLINK_TIMEOUT{2};

// Deletes every tracked IPv4 connection whose original direction has one of the addresses as
// its source or its destination, through one netlink socket: one listing of the table, then
// one deletion per connection found (one the kernel dropped meanwhile counts as gone). No
// other connection is touched. Returns how many were deleted. Throws std::invalid_argument
// for an address that is not a strict dotted quad, before anything runs, and
// std::system_error when the kernel refuses the listing or a deletion. An empty list opens no
// socket.
std::size_t end_connections(const std::vector<std::string>& ips);

// The same, with a failure logged ("connections of <ips> not ended (<why>): <error>") instead
// of thrown; false then. For the paths that have just taken the clients out of the authorized
// set, which go on whatever this does.
bool end_connections_logged(const std::vector<std::string>& ips, std::string_view why);

}  // namespace taluvex::conntrack
