/*
 * Gathers what a pass judges presence by, and nudges the kernel to check the clients again.
 * take_snapshots reads the authorized set, then the neighbour table limited to the client
 * interfaces. A failed read is logged and handed on as none, so that it stays distinct from a
 * reading that found nobody. Separately, active_client_ips supplies addresses from the database in
 * the form probe_clients takes.
 */
#include "session/presence.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/base/db.hpp"
#include "common/base/ipv4.hpp"
#include "common/base/mac.hpp"
#include "common/config/settings_store.hpp"
#include "common/lan/lan_layout.hpp"
#include "common/lan/remote_vendos.hpp"
#include "session/logger.hpp"

namespace taluvex::session {

namespace {

constexpr std::uint16_t DISCARD_PORT = 9;

}  // namespace

std::optional<std::set<std::string>> fetch_authorized_macs() {
  std::string failure;
  std::optional<std::vector<std::string>> elements;
  try {
    elements = nft::dump_authorized_macs(failure);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Both ways of failing end here: a listing that returned none with its reason in failure, and
  // one that threw.
  if (!elements) {
    logger()->warn("nft list failed: {}", failure);
    return std::nullopt;
  }
  std::set<std::string> macs(elements->begin(), elements->end());
  logger()->debug("authorized set read: {} MACs", macs.size());
  return macs;
}

std::optional<std::vector<std::string>> client_interfaces() {
  const std::optional<std::string> lan_iface = settings_store::read_text("lan_iface");
  if (!lan_iface) {
    logger()->warn("client interfaces unknown: lan_iface could not be read");
    return std::nullopt;
  }
  std::vector<remote_vendos::Segment> segments;
  try {
    segments = remote_vendos::read_all();
  } catch (const std::exception& e) {
    logger()->warn("client interfaces unknown: sub-vendo list failed: {}", e.what());
    return std::nullopt;
  }
  // The primary LAN goes first because Neighbours searches the interfaces in this order when a MAC
  // has several addresses.
  std::vector<std::string> interfaces{lan_layout::effective_iface_for(*lan_iface)};
  for (const remote_vendos::Segment& segment : segments) {
    interfaces.push_back(remote_vendos::vlan_iface(segment.vlan));
  }
  return interfaces;
}

// The set is engaged from the start, so a listing without a present device gives an empty set,
// while the default constructor leaves none.
Neighbours::Neighbours(const std::vector<std::string>& interfaces,
                       const std::vector<nft::DevNeighbour>& entries)
    : present_(std::in_place) {
  // Interfaces form the outer loop so that their order, not the order of the table's entries,
  // decides which address of a MAC is met first.
  for (const std::string& iface : interfaces) {
    for (const nft::DevNeighbour& entry : entries) {
      if (entry.dev != iface) continue;
      const nft::Neighbour& n = entry.neighbour;
      if (nft::is_present(n)) present_->insert(n.mac);
      if (ipv4::is_valid(n.ip)) ip_by_mac_.try_emplace(n.mac, n.ip);
    }
  }
}

Neighbours Neighbours::read() {
  const std::optional<std::vector<std::string>> interfaces = client_interfaces();
  if (!interfaces) return {};
  std::string failure;
  const std::optional<std::vector<nft::DevNeighbour>> entries = nft::all_neighbours(failure);
  if (!entries) {
    logger()->warn("neighbour table read failed: {}", failure);
    return {};
  }
  return {*interfaces, *entries};
}

std::optional<std::string> Neighbours::ip_for_mac(std::string_view mac) const {
  // The map is searched by the folded form only, so an entry is found only if its MAC was listed
  // in that form.
  const auto it = ip_by_mac_.find(mac::folded(mac));
  if (it == ip_by_mac_.end()) return std::nullopt;
  return it->second;
}

Snapshots take_snapshots() {
  Snapshots s;
  s.authorized = fetch_authorized_macs();
  s.neighbours = Neighbours::read();
  return s;
}

std::set<std::string> active_client_ips() {
  std::set<std::string> ips;
  try {
    SQLite::Database conn = db::open_db(true);
    for (const char* table : {"vouchers", "guest_grants"}) {
      SQLite::Statement q(conn, std::string("SELECT client_ip FROM ") + table +
                                    " WHERE status='active' AND client_ip IS NOT NULL AND "
                                    "client_ip != ''");
      while (q.executeStep()) ips.insert(q.getColumn(0).getString());
    }
  } catch (const std::exception& e) {
    logger()->debug("active client-ip list failed: {}", e.what());
  }
  return ips;
}

void probe_clients(const std::set<std::string>& ips) {
  for (const std::string& ip : ips) {
    const std::optional<std::uint32_t> address = ipv4::parse_address(ip);
    if (!address) continue;
    // Non-blocking, so that a full send buffer cannot hold up the loop over the remaining
    // addresses.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(DISCARD_PORT);
    to.sin_addr.s_addr = htonl(*address);
    // The payload is empty because the datagram's content does not matter: to send it on a local
    // segment, the kernel has to resolve the address to a MAC.
    sendto(fd, "", 0, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    close(fd);
  }
}

}  // namespace taluvex::session
