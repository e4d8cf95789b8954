// The kernel's connection tracking, over nfnetlink (no process): the connections of clients
// whose access was taken away are ended here. The forward chain passes every packet of a
// tracked connection before it looks at the authorized set, so a client taken out of the set
// would keep its open connections, both ways, until they ended by themselves. The forward
// chain authorizes a device by its MAC, so a device may use any address: its connections are
// ended at every address the neighbour table lists for it, not only at the one stored with
// its session.
#pragma once

#include <chrono>
#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/firewall/nft.hpp"

namespace taluvex::conntrack {

inline constexpr std::chrono::seconds NETLINK_TIMEOUT{2};

// The devices whose connections could not be ended, one "<mac> <address>" line each ("-" for
// either when there is none), for the session daemon's next pass to end.
inline constexpr const char* OWED_PATH = "/run/taluvex/conntrack-owed";

// What one ending did: how many connections were deleted, and the addresses some connection
// of which the kernel would not delete, with the first refusal.
struct Ended {
  std::size_t deleted = 0;
  std::set<std::string> failed;
  std::string failure;
};

// Deletes every tracked IPv4 connection whose original direction has one of the addresses as
// its source or its destination, through one netlink socket (a fresh one after a failed
// deletion): one listing of the table, then one deletion per connection found. A deletion the
// kernel refuses is noted and the batch goes on; one whose connection is gone meanwhile counts as done. No other connection is
// touched. Throws std::invalid_argument for an address that is not a strict dotted quad,
// before anything runs, and std::system_error when the kernel refuses the listing. An empty
// list opens no socket.
Ended end_connections(const std::vector<std::string>& ips);

// A device taken off: its MAC (may be empty) and the address stored with its session (may be
// empty or no address at all).
struct Device {
  std::string mac;
  std::string ip;
  bool operator<(const Device& other) const {
    return std::tie(mac, ip) < std::tie(other.mac, other.ip);
  }
};

// The addresses the devices use, each once: each stored address and every address the table
// lists with the device's MAC, less the addresses in held (an active session holds them) and
// those the table lists with another MAC (another device's), and less any that is no strict
// dotted quad.
std::vector<std::string> device_addresses(const std::vector<Device>& devices,
                                          const std::vector<nft::DevNeighbour>& table,
                                          const std::set<std::string>& held);

// Ends the devices' connections at the addresses they use (one read of the neighbour table,
// one batch); never throws. A device some connection of which could not be ended, or all of
// them when the table or the connections could not be read, is owed (OWED_PATH), and a
// line says so: "connections of <devices> not ended (<why>): <error>". False then.
bool end_device_connections(const std::vector<Device>& devices, std::string_view why,
                            const std::set<std::string>& held = {});

// The session daemon's retry of what is owed: the devices an active session holds again
// (held_macs) are let go, the others ended as above (less held_ips), and what still fails stays
// owed: the file is read, not emptied, and only what was done is taken off it afterwards, so
// that a retry cut short owes the rest still. Never throws a std::exception.
void retry_owed(const std::set<std::string>& held_macs, const std::set<std::string>& held_ips);

// Whether anything is owed, without waiting on a writer.
bool owes();

}  // namespace taluvex::conntrack
