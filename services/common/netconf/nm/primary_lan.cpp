// The primary LAN's fallback onto the management VLAN. On the reference board the LAN port is
// a USB adapter that can be unplugged or die; the box then keeps its LAN address reachable on
// eth0.10 through a runtime-only VLAN profile, and drops that profile the moment the adapter
// is back. lan_iface is never touched: the operator's intent survives the adapter's death.
//
// Up to three processes decide at once (the admin and the portal at start, LAN repair after
// each interface event), and NetworkManager writes on one profile race, so each decision and
// its commands run under one file lock. A caller that waited decides on what it read before
// the lock and may recreate the fallback once more: untidy, since every command is
// idempotent in effect, but never harmful.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <variant>

#include "common/base/file_lock.hpp"
#include "common/base/text.hpp"
#include "common/config/admin_port.hpp"
#include "common/config/settings_store.hpp"
#include "common/lan/lan_layout.hpp"
#include "common/netconf/nm.hpp"
#include "common/netconf/nm/internal.hpp"

namespace taluvex::nm {

namespace {

namespace fs = std::filesystem;
using internal::logger;

constexpr std::chrono::seconds TEARDOWN_TIMEOUT{20};
constexpr std::chrono::seconds ADD_UP_TIMEOUT{30};
constexpr std::string_view MARKER_CONTENT = "taluvex-lan-fallback\n";

bool fallback_marker() {
  std::error_code ec;
  return fs::exists(FALLBACK_MARKER, ec);
}

// The reason a step failed, "" when it did not. A plain create-or-truncate write: only the
// marker's existence is ever read, and /run does not outlive the box's next start.
std::string write_marker() {
  std::error_code ec;
  fs::create_directories(RUN_DIR, ec);
  if (ec) return fmt::format("create {}: {}", RUN_DIR, ec.message());
  const int fd = open(FALLBACK_MARKER, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fmt::format("open {}: {}", FALLBACK_MARKER, std::strerror(errno));
  const ssize_t n = write(fd, MARKER_CONTENT.data(), MARKER_CONTENT.size());
  std::string error =
      n == static_cast<ssize_t>(MARKER_CONTENT.size())
          ? ""
          : fmt::format("write {}: {}", FALLBACK_MARKER, n < 0 ? std::strerror(errno) : "short");
  close(fd);
  return error;
}

std::string remove_marker() {
  std::error_code ec;
  fs::remove(FALLBACK_MARKER, ec);
  return ec ? fmt::format("remove {}: {}", FALLBACK_MARKER, ec.message()) : "";
}

// The caller goes on either way: a lost marker only means the next call recreates the
// fallback, and a healthy call leaves it alone.
void set_fallback_marker(bool on) {
  const std::string error = on ? write_marker() : remove_marker();
  if (!error.empty()) logger()->warn("lan-resolve: marker write failed ({})", error);
}

// VLAN 10 can only be PPPoE's: segment VLANs start at 11. An unreadable setting counts as a
// collision, so the fallback never takes the tag from PPPoE.
bool pppoe_owns_mgmt_vlan() {
  const std::optional<settings_store::Value> value = settings_store::read("pppoe_vlan_id");
  if (!value) {
    logger()->warn("lan-resolve: pppoe vlan read failed ({}) - assuming collision",
                   "database unreadable");
    return true;
  }
  std::optional<std::int64_t> vlan;
  if (const auto* n = std::get_if<std::int64_t>(&*value)) vlan = *n;
  if (const auto* s = std::get_if<std::string>(&*value)) vlan = text::parse_int(*s);
  return vlan == lan_layout::MGMT_VLAN_ID;
}

// lan_state answers the defaults when the database cannot be read: a fallback made or torn
// down from them could take eth0.10 from the operator's own profile.
bool lan_settings_readable() {
  if (settings_store::read_text("lan_iface") && settings_store::read_text("lan_subnet")) {
    return true;
  }
  logger()->error(
      "lan-resolve: LAN settings unreadable (database unreadable) - leaving {} as it is",
      FALLBACK_LAN_PROFILE);
  return false;
}

// An old profile of the name is never reused: it may be a leftover of a failed "up".
Result create_fallback_profile(const std::string& iface, const std::string& cidr) {
  nmcli({"connection", "delete", FALLBACK_LAN_PROFILE}, TEARDOWN_TIMEOUT);
  return internal::add_then_up({"type",
                                "vlan",
                                "con-name",
                                FALLBACK_LAN_PROFILE,
                                "ifname",
                                iface,
                                "dev",
                                lan_layout::TRUNK_IFACE,
                                "id",
                                std::to_string(lan_layout::MGMT_VLAN_ID),
                                "ipv4.method",
                                "manual",
                                "ipv4.addresses",
                                cidr,
                                "ipv4.never-default",
                                "yes",
                                "ipv6.method",
                                "ignore",
                                "connection.autoconnect",
                                "no"},
                               FALLBACK_LAN_PROFILE);
}

// Row 7 of the decision: the intent is missing and nothing stands in the way.
void fall_back(LanState& state) {
  const std::string cidr = fmt::format("{}/{}", lan_layout::sbc_ip(), lan_layout::network().prefix);
  logger()->warn(
      "lan-resolve: configured LAN interface {} is MISSING - falling back to {} ({}). "
      "RUNTIME-ONLY; lan_iface stays {} and auto-restores when it returns.",
      state.intent, state.effective, cidr, state.intent);
  const Result created = create_fallback_profile(state.effective, cidr);
  if (!created.ok) {
    logger()->error("lan-resolve: could not bring up fallback {}: {}", state.effective,
                    created.message);
    state.reason = "fallback_failed";
    return;
  }
  set_fallback_marker(true);
  state.fallback_active = true;
  logger()->warn(
      "lan-resolve: DEGRADED - primary LAN now served on {}. Admin reachable at {}:{}.",
      state.effective, lan_layout::sbc_ip(),
      admin_port::recorded().value_or(admin_port::DEFAULT_PORT));
}

void decide(LanState& state) {
  if (!state.degraded) {
    if (fallback_marker() && lan_settings_readable()) {
      teardown_fallback_lan();
      state.fallback_active = false;
    }
    return;
  }
  if (state.intent == state.effective) {
    logger()->error(
        "lan-resolve: configured LAN interface {} is MISSING and is already the mgmt VLAN - "
        "not creating a duplicate profile. Check the taluvex-lan NM profile.",
        state.intent);
    state.reason = "configured_iface_missing";
  } else if (!lan_layout::iface_exists(lan_layout::TRUNK_IFACE)) {
    logger()->error(
        "lan-resolve: configured LAN interface {} is MISSING and the trunk {} is absent too - "
        "cannot fall back.",
        state.intent, lan_layout::TRUNK_IFACE);
    state.reason = "trunk_missing";
  } else if (pppoe_owns_mgmt_vlan()) {
    logger()->error(
        "lan-resolve: configured LAN interface {} is MISSING but PPPoE occupies VLAN {} - "
        "refusing to fight it for the tag. Move PPPoE to another VLAN on /pppoe.",
        state.intent, lan_layout::MGMT_VLAN_ID);
    state.reason = "pppoe_vlan_conflict";
  } else if (state.fallback_active && lan_layout::iface_exists(state.effective)) {
    state.reason = "iface_missing";
  } else if (lan_settings_readable()) {
    state.reason = "iface_missing";
    fall_back(state);
  }
}

}  // namespace

namespace internal {

Result add_then_up(const std::vector<std::string>& add_args, const char* profile) {
  std::vector<std::string> args{"connection", "add"};
  args.insert(args.end(), add_args.begin(), add_args.end());
  const CommandResult added = nmcli(args, ADD_UP_TIMEOUT);
  if (added.exit_status != 0) return {false, added.err};
  const CommandResult up = nmcli({"connection", "up", profile}, ADD_UP_TIMEOUT);
  if (up.exit_status != 0) return {false, up.err};
  return {true, ""};
}

}  // namespace internal

LanState ensure_primary_lan() {
  lan_layout::LanState read = lan_layout::lan_state();
  LanState state{std::move(read.intent), std::move(read.effective), read.degraded,
                 std::move(read.reason), fallback_marker()};
  const file_lock::Exclusive lock(LAN_LOCK);
  if (!lock.held()) {
    logger()->warn("lan-resolve: lock unavailable ({}) - proceeding unlocked", lock.error());
  }
  decide(state);
  return state;
}

void teardown_fallback_lan() {
  if (!fallback_marker()) return;
  logger()->info("lan-resolve: intent interface is back - tearing down {}", FALLBACK_LAN_PROFILE);
  nmcli({"connection", "down", FALLBACK_LAN_PROFILE}, TEARDOWN_TIMEOUT);
  nmcli({"connection", "delete", FALLBACK_LAN_PROFILE}, TEARDOWN_TIMEOUT);
  set_fallback_marker(false);
}

std::string sbc_ip_or_fallback() {
  try {
    return lan_layout::sbc_ip();
  } catch (const std::exception&) {
    return lan_layout::FALLBACK_SBC_IP;
  }
}

}  // namespace taluvex::nm
