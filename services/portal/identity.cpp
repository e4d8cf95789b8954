/*
 * Answers who a client is and where it stands, starting from its address alone. The address gives
 * a VLAN or none; the VLAN picks the interface whose neighbour table is asked for the MAC, and the
 * segment row that decides on boards and the voucher pool. The same interface list serves the
 * reverse search from MAC to address.
 */
#include "portal/identity.hpp"

#include <array>
#include <exception>

#include "common/base/ipv4.hpp"
#include "common/firewall/nft.hpp"
#include "common/firewall/tc.hpp"
#include "common/lan/lan_layout.hpp"
#include "common/lan/remote_vendos.hpp"
#include "portal/portal.hpp"

namespace taluvex::portal {

namespace {

// The shapers and the firewall take IPv4 only; the kernel also lists IPv6 neighbours.
bool is_ipv4(const nft::Neighbour& n) { return ipv4::parse_address(n.ip).has_value(); }

// The placeholder address is sorted out here, so the callers below treat a client without an
// address like one on the primary LAN.
std::optional<std::int64_t> segment_of(std::string_view ip) {
  return has_address(ip) ? remote_vendos::vlan_for_ip(ip) : std::nullopt;
}

}  // namespace

bool has_address(std::string_view ip) { return !ip.empty() && ip != "unknown"; }

std::string client_iface(std::string_view ip) {
  return tc::download_iface_for_vlan(remote_vendos::vlan_for_ip(ip));
}

std::optional<std::string> mac_for_ip(std::string_view ip) {
  if (!has_address(ip)) return std::nullopt;
  if (const std::optional<std::int64_t> vlan = remote_vendos::vlan_for_ip(ip)) {
    return nft::lookup_mac_for_ip(ip, remote_vendos::vlan_iface(*vlan));
  }
  // Every page asks: the LAN's interface, or its fallback while that is missing, tried in turn,
  // where a look at sysfs for the one that exists cost more than the question.
  const std::array<std::string, 2> lan{lan_layout::lan_iface(), lan_layout::fallback_lan_iface()};
  return nft::lookup_mac_for_ip(ip, lan);
}

std::vector<std::string> lan_ifaces() {
  std::vector<std::string> ifaces{lan_layout::effective_lan_iface()};
  for (const remote_vendos::Segment& segment : remote_vendos::list_all()) {
    ifaces.push_back(remote_vendos::vlan_iface(segment.vlan));
  }
  return ifaces;
}

// The order of lan_ifaces decides ties: emplace keeps the first entry, so a MAC listed on both the
// primary LAN and a segment is given its primary LAN address.
std::unordered_map<std::string, std::string> addresses_by_mac() {
  std::unordered_map<std::string, std::string> out;
  for (const std::string& iface : lan_ifaces()) {
    for (nft::Neighbour& n : nft::neighbours(iface)) {
      if (is_ipv4(n)) out.emplace(std::move(n.mac), std::move(n.ip));
    }
  }
  return out;
}

bool client_on_sub_vendo(std::string_view ip) {
  const std::optional<std::int64_t> vlan = segment_of(ip);
  // An address in a segment's range is not enough; its VLAN must also have a row.
  return vlan && remote_vendos::get(*vlan).has_value();
}

// Three outcomes must stay apart: true without a segment or row, the flag's value with a row, and
// none after a failed read. A caller that needs a plain yes or no uses can_use_central_pool.
std::optional<bool> read_can_use_central_pool(std::string_view ip) {
  const std::optional<std::int64_t> vlan = segment_of(ip);
  if (!vlan) return true;
  try {
    const std::optional<remote_vendos::Segment> row = remote_vendos::find(*vlan);
    return !row || row->centralize_vouchers != 0;
  } catch (const std::exception& e) {
    logger()->warn("central pool: segment {} unreadable: {}", *vlan, e.what());
    return std::nullopt;
  }
}

bool can_use_central_pool(std::string_view ip) {
  return read_can_use_central_pool(ip).value_or(false);
}

std::pair<std::optional<std::int64_t>, std::optional<std::string>> esp_for_client(
    std::string_view ip) {
  const std::optional<std::int64_t> vlan = segment_of(ip);
  if (!vlan) return {std::nullopt, std::nullopt};
  // The VLAN can come back without a board address, so callers must test the two separately.
  return {vlan, remote_vendos::get_esp_ip(*vlan)};
}

const std::optional<std::string>& Client::mac() {
  // The outer optional says whether the lookup ran, the inner whether it found a MAC. A lookup
  // that found nothing is therefore not repeated for the same client.
  if (!mac_) mac_ = mac_for_ip(ip_);
  return *mac_;
}

}  // namespace taluvex::portal
