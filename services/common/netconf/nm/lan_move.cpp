// Moving the primary LAN's profile to another interface. The admin's port change and the
// session daemon's revert both come through here with only a name: the profile's shape
// (Ethernet, or VLAN on a parent) follows from the name alone, so the old name is all a
// revert needs to rebuild the old profile.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "common/base/atomic_file.hpp"
#include "common/base/text.hpp"
#include "common/lan/lan_layout.hpp"
#include "common/netconf/nm.hpp"
#include "common/netconf/nm/internal.hpp"

namespace taluvex::nm {

namespace {

using internal::logger;

constexpr std::chrono::seconds REMOVE_TIMEOUT{20};
// The install's "up" of the new profile: a board busy with the install answers it slowly, and
// an "up" cut off leaves the port to NetworkManager's own DHCP profile until the next boot.
constexpr std::chrono::seconds LAN_UP_TIMEOUT{60};
// nmcli's exit statuses for NetworkManager not running and for a connection it does not know.
constexpr int NOT_RUNNING = 8;
constexpr int NO_SUCH_CONNECTION = 10;
// Without a system bus (a chroot that builds an image) nmcli cannot even ask: it fails with
// its unspecified error.
constexpr int UNSPECIFIED_ERROR = 1;
constexpr const char* SYSTEM_BUS = "/run/dbus/system_bus_socket";

bool network_manager_down(const CommandResult& r) {
  if (r.exit_status == NOT_RUNNING) return true;
  std::error_code ec;  // a bus that cannot be looked at counts as there
  return r.exit_status == UNSPECIFIED_ERROR && !std::filesystem::exists(SYSTEM_BUS, ec) && !ec;
}

// Why a LAN interface name cannot carry the profile ("" when it can): a tag no link can carry
// would leave no LAN at all.
std::string unusable_name(const std::string& name) {
  if (name.empty()) return "empty interface name";
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && !vlan_tag(std::string_view(name).substr(dot + 1))) {
    return "malformed VLAN interface name " + text::repr(name);
  }
  return "";
}

// NetworkManager reads every keyfile of KEYFILE_DIR when it starts: one whose id is the
// profile's name is that profile.
bool among_keyfiles(std::string_view profile) {
  const std::string id_line = fmt::format("id={}", profile);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(KEYFILE_DIR, ec)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      if (text::strip(line) == id_line) return true;
    }
  }
  return false;
}

// The profile apply_primary_lan_iface makes with nmcli, as NetworkManager writes it.
std::string lan_keyfile(const std::string& iface, const std::string& cidr) {
  const std::size_t dot = iface.rfind('.');
  const bool vlan = dot != std::string::npos;
  return fmt::format(
      "[connection]\nid={}\nuuid={}\ntype={}\ninterface-name={}\nautoconnect=true\n\n{}"
      "[ipv4]\nmethod=manual\naddress1={}\nnever-default=true\n\n[ipv6]\nmethod=ignore\n",
      LAN_PROFILE, internal::random_uuid(), vlan ? "vlan" : "ethernet", iface,
      vlan ? fmt::format("[vlan]\nparent={}\nid={}\n\n", iface.substr(0, dot), iface.substr(dot + 1))
           : std::string("[ethernet]\n\n"),
      cidr);
}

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
  // Checked before the old profile goes.
  if (const std::string why = unusable_name(name); !why.empty()) return {false, why};
  const std::size_t dot = name.rfind('.');
  const bool vlan = dot != std::string::npos;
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

Result ensure_lan_profile() {
  const CommandResult shown = show_profile(LAN_PROFILE, LOAD_TIMEOUT);
  if (shown.exit_status == 0) return {true, ""};
  // Any other failure leaves open whether the profile is there: nothing is written.
  const bool running = !network_manager_down(shown);
  if (running && shown.exit_status != NO_SUCH_CONNECTION) {
    logger()->error("lan-profile: NetworkManager did not say whether {} exists: {}", LAN_PROFILE,
                    text::strip(shown.err));
    return {false, shown.err};
  }
  // A keyfile of that name that NetworkManager ignores (unloaded, or one it refuses) is the
  // operator's, never replaced.
  if (among_keyfiles(LAN_PROFILE)) return {true, ""};
  const std::optional<std::string> iface = lan_layout::read_lan_iface();
  const std::optional<ipv4::Network> lan = lan_layout::read_network();
  if (!iface || !lan) {
    logger()->error("lan-profile: LAN settings unreadable - {} not created", LAN_PROFILE);
    return {false, "LAN settings unreadable"};
  }
  const std::string name(text::strip(*iface));
  if (const std::string why = unusable_name(name); !why.empty()) {
    logger()->error("lan-profile: {} - {} not created", why, LAN_PROFILE);
    return {false, why};
  }
  const std::string cidr = fmt::format("{}/{}", lan_layout::sbc_ip_in(*lan), lan->prefix);
  const std::filesystem::path path =
      std::filesystem::path(KEYFILE_DIR) / (std::string(LAN_PROFILE) + ".nmconnection");
  try {
    std::filesystem::create_directories(KEYFILE_DIR);
    atomic_file::write(path, lan_keyfile(name, cidr), 0600);
  } catch (const std::exception& e) {
    logger()->error("lan-profile: {} not written: {}", path.string(), e.what());
    return {false, e.what()};
  }
  logger()->warn("lan-profile: created {} for {} on {}", LAN_PROFILE, cidr, name);
  if (!running) return {true, ""};
  const CommandResult loaded = nmcli({"connection", "load", path.string()}, LOAD_TIMEOUT);
  if (loaded.exit_status != 0) {
    logger()->error("lan-profile: NetworkManager did not load {}: {}", path.string(),
                    text::strip(loaded.err));
    return {false, loaded.err};
  }
  const CommandResult up = nmcli({"connection", "up", LAN_PROFILE}, LAN_UP_TIMEOUT);
  if (up.exit_status != 0) {
    logger()->warn("lan-profile: {} not up yet ({}); it connects once {} has a link", LAN_PROFILE,
                   text::strip(up.err), name);
  }
  return {true, ""};
}

}  // namespace taluvex::nm
