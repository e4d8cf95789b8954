// The neighbour table as the portal, the session daemon and the device census read it: the
// entries `ip neigh show` would list, read from the kernel without running it.
#include <linux/neighbour.h>

#include <array>
#include <map>
#include <system_error>
#include <utility>

#include "common/firewall/nft/internal.hpp"

namespace taluvex::nft {

namespace {

using internal::KernelNeighbour;
using internal::logger;

// The state bits under the names the kernel's tools print, in their order.
constexpr std::array<std::pair<std::uint16_t, const char*>, 8> STATE_NAMES{{
    {NUD_INCOMPLETE, "INCOMPLETE"},
    {NUD_REACHABLE, "REACHABLE"},
    {NUD_STALE, "STALE"},
    {NUD_DELAY, "DELAY"},
    {NUD_PROBE, "PROBE"},
    {NUD_FAILED, "FAILED"},
    {NUD_NOARP, "NOARP"},
    {NUD_PERMANENT, "PERMANENT"},
}};

std::vector<std::string> state_names(std::uint16_t state) {
  std::vector<std::string> names;
  for (const auto& [bit, name] : STATE_NAMES) {
    if ((state & bit) != 0) names.emplace_back(name);
  }
  return names;
}

// What `ip neigh show` lists of it: entries that are only NOARP (broadcast and multicast
// addresses, static entries that never answer) or in no state at all are left out, and an
// entry without a link-layer address (the kernel gives none for FAILED and INCOMPLETE ones)
// names no device.
std::optional<Neighbour> neighbour_of(const KernelNeighbour& k) {
  const bool listed = (k.state & 0xff & ~NUD_NOARP) != 0;
  if (!listed || k.mac.empty()) return std::nullopt;
  return Neighbour{k.ip, k.mac, state_names(k.state)};
}

}  // namespace

bool is_present(const Neighbour& n) {
  for (const std::string& state : n.state) {
    if (state == "FAILED" || state == "INCOMPLETE") return false;
  }
  return true;
}

std::optional<std::string> lookup_mac_for_ip(std::string_view ip, std::string_view interface) {
  const std::string name(interface);
  return lookup_mac_for_ip(ip, std::span<const std::string>(&name, 1));
}

std::optional<std::string> lookup_mac_for_ip(std::string_view ip,
                                             std::span<const std::string> interfaces) {
  try {
    internal::require_ipv4(ip);
  } catch (const NftError& e) {
    logger()->debug("neighbour lookup refused: {}", e.what());
    return std::nullopt;
  }
  for (const std::string& interface : interfaces) {
    try {
      internal::require_iface(interface);
    } catch (const NftError& e) {
      logger()->debug("neighbour lookup refused: {}", e.what());
      continue;
    }
    try {
      const std::optional<KernelNeighbour> entry = internal::get_ipv4_neighbour(interface, ip);
      std::optional<Neighbour> n = entry ? neighbour_of(*entry) : std::nullopt;
      if (!n) return std::nullopt;
      return std::move(n->mac);
    } catch (const std::system_error& e) {
      if (e.code() == std::errc::no_such_device) {
        logger()->debug("neighbour lookup for {}: no interface {}", ip, interface);
        continue;
      }
      logger()->warn("neighbour lookup for {} failed: {}", ip, e.what());
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<std::string> lookup_mac_of_peer(std::string_view ip) {
  try {
    internal::require_ipv4(ip);
  } catch (const NftError& e) {
    logger()->debug("neighbour lookup refused: {}", e.what());
    return std::nullopt;
  }
  try {
    const std::optional<KernelNeighbour> entry = internal::get_on_link_neighbour(ip);
    std::optional<Neighbour> n = entry ? neighbour_of(*entry) : std::nullopt;
    if (!n) return std::nullopt;
    return std::move(n->mac);
  } catch (const std::system_error& e) {
    logger()->warn("neighbour lookup for {} failed: {}", ip, e.what());
    return std::nullopt;
  }
}

std::vector<Neighbour> neighbours(std::string_view iface) {
  if (!internal::valid_iface(iface)) return {};
  const int ifindex = internal::iface_index(iface);
  if (ifindex == 0) return {};
  std::vector<Neighbour> out;
  try {
    for (const KernelNeighbour& k : internal::dump_ipv4_neighbours()) {
      if (k.ifindex != ifindex) continue;
      if (auto n = neighbour_of(k)) out.push_back(std::move(*n));
    }
  } catch (const std::system_error& e) {
    logger()->warn("neighbour listing for {} failed: {}", iface, e.what());
    return {};
  }
  return out;
}

std::optional<std::vector<DevNeighbour>> all_neighbours(std::string& failure) {
  std::vector<KernelNeighbour> entries;
  try {
    entries = internal::dump_ipv4_neighbours();
  } catch (const std::system_error& e) {
    failure = e.what();
    return std::nullopt;
  }
  std::map<int, std::string> names;
  std::vector<DevNeighbour> out;
  for (const KernelNeighbour& k : entries) {
    std::optional<Neighbour> n = neighbour_of(k);
    if (!n) continue;
    auto [it, added] = names.try_emplace(k.ifindex);
    if (added) it->second = internal::iface_name(k.ifindex);
    // An interface that went away since the dump takes its entries with it.
    if (it->second.empty()) continue;
    out.push_back({it->second, std::move(*n)});
  }
  return out;
}

std::optional<std::vector<DevNeighbour>> all_neighbours() {
  std::string failure;
  return all_neighbours(failure);
}

std::set<std::string> get_arp_macs(std::string_view interface) {
  std::set<std::string> macs;
  for (Neighbour& n : neighbours(interface)) {
    if (is_present(n)) macs.insert(std::move(n.mac));
  }
  return macs;
}

}  // namespace taluvex::nft
