// Moving the primary LAN's profile to another interface. The admin's port change and the
// session daemon's revert both come through here with only a name: the profile's shape
// (Ethernet, or VLAN on a parent) follows from the name alone, so the old name is all a
// revert needs to rebuild the old profile.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "common/base/text.hpp"
#include "common/lan/lan_layout.hpp"
#include "common/netconf/nm.hpp"
#include "common/netconf/nm/internal.hpp"

namespace taluvex::nm {

namespace {

using internal::logger;

constexpr std::chrono::seconds REMOVE_TIMEOUT{20};

std::string lan_cidr() {
  try {
    return fmt::format("{}/{}", sbc_ip_or_fallback(), lan_layout::network().prefix);
  } catch (const std::exception&) {
    return fmt::format("{}/24", lan_layout::FALLBACK_SBC_IP);
  }
}

}  // namespace

std::optional<std::int64_t> vlan_tag(std::string_view tag) {
  if (tag.empty() || tag.size() > 4 || tag.front() == '0') return std::nullopt;
  if (!std::all_of(tag.begin(), tag.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const std::optional<std::int64_t> id = text::parse_int(tag);
  if (!id || *id < 1 || *id > 4094) return std::nullopt;  // 0 and 4095 are reserved
  return id;
}

Result apply_primary_lan_iface(const std::optional<std::string>& iface,
                               const std::optional<std::string>& cidr) {
  const std::string name(text::strip(iface.value_or("")));
  if (name.empty()) return {false, "empty interface name"};
  const std::size_t dot = name.rfind('.');
  const bool vlan = dot != std::string::npos;
  // Checked before the old profile goes: a tag no link can carry would leave no LAN at all.
  if (vlan && !vlan_tag(std::string_view(name).substr(dot + 1))) {
    return {false, "malformed VLAN interface name " + text::repr(name)};
  }
  const std::string address = cidr ? *cidr : lan_cidr();

  // NetworkManager cannot change a profile's type in place, and a move between eth1 and
  // eth0.10 is exactly that: the old profile goes, whatever it was, and a new one comes.
  nmcli({"connection", "down", LAN_PROFILE}, REMOVE_TIMEOUT);
  nmcli({"connection", "delete", LAN_PROFILE}, REMOVE_TIMEOUT);
  std::vector<std::string> args{"type", "ethernet"};
  if (vlan) args = {"type", "vlan", "dev", name.substr(0, dot), "id", name.substr(dot + 1)};
  args.insert(args.end(), {"con-name", LAN_PROFILE, "ifname", name, "ipv4.method", "manual",
                           "ipv4.addresses", address, "ipv4.never-default", "yes", "ipv6.method",
                           "ignore", "connection.autoconnect", "yes"});
  Result applied = internal::add_then_up(args, LAN_PROFILE);
  if (!applied.ok) return applied;
  logger()->warn("primary LAN profile {} now serves {} on {}", LAN_PROFILE, address, name);
  return applied;
}

}  // namespace taluvex::nm
