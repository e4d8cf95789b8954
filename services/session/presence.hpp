// Whether a customer's device is still there: its MAC in the firewall's authorized set and in
// the kernel's neighbour table of the primary LAN or of a sub-vendo segment. Also the probes
// that make the kernel re-resolve every active customer, so that a device that left turns
// FAILED within seconds instead of lingering STALE.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/firewall/nft.hpp"

namespace taluvex::session {

// The lower-cased MACs of the authorized set; none when it could not be read (warning
// "nft list failed: ..."), which callers must not take for an empty set.
std::optional<std::set<std::string>> fetch_authorized_macs();

// The interfaces customers sit on: the effective primary LAN's, then eth0.<vlan> of each
// segment in VLAN order. None when the primary LAN's setting or the segments could not be
// read (a warning): a guessed interface or a missing segment would take its customers for
// gone.
std::optional<std::vector<std::string>> client_interfaces();

// One reading of the neighbour table, kept for a pass: what is present, and where a MAC is.
class Neighbours {
 public:
  // A listing that failed: nobody is known to be present, and no address is known.
  Neighbours() = default;
  // The entries of the given interfaces, searched in that order; the others are dropped.
  Neighbours(const std::vector<std::string>& interfaces,
             const std::vector<nft::DevNeighbour>& entries);
  // One read of the whole neighbour table; interfaces that could not be told, or a read that
  // failed (logged: "neighbour table read failed: ..."), give the failed reading.
  static Neighbours read();

  // The MACs of the entries that are neither FAILED nor INCOMPLETE; none when the listing
  // failed, which callers must not take for an empty table.
  const std::optional<std::set<std::string>>& present_macs() const { return present_; }
  // The first IPv4 address listed with the MAC (any case), in any state: the primary LAN
  // first, then the segments in VLAN order.
  std::optional<std::string> ip_for_mac(std::string_view mac) const;

 private:
  std::optional<std::set<std::string>> present_;
  std::unordered_map<std::string, std::string> ip_by_mac_;
};

// What a pass judges every row against, read after the rows.
struct Snapshots {
  std::optional<std::set<std::string>> authorized;
  Neighbours neighbours;
};
Snapshots take_snapshots();

// The addresses of the active vouchers and grants, each once; what was collected before a
// database error (a debug line).
std::set<std::string> active_client_ips();

// An empty UDP datagram to port 9 (discard) of each address that is a strict dotted quad, one
// short-lived socket each; failures are ignored.
void probe_clients(const std::set<std::string>& ips);

}  // namespace taluvex::session
