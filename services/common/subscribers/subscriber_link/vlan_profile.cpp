// The NetworkManager profile of the PPPoE VLAN, driven through the system's nmcli runner.
#include <chrono>

#include "common/base/text.hpp"
#include "common/netconf/nm.hpp"
#include "common/subscribers/subscriber_link.hpp"
#include "common/subscribers/subscriber_link/internal.hpp"

namespace taluvex::subscriber_link {

using namespace internal;
using namespace std::chrono_literals;

namespace {

// The two results the runner makes itself, when nmcli did not answer.
bool answered(const nm::CommandResult& r) {
  return !(r.exit_status == 1 && r.out.empty() &&
           (r.err == "timeout" || r.err == "nmcli not found"));
}

nm::CommandResult probe_profile() {
  return nm::show_profile(PROFILE_NAME);
}

std::optional<std::string> profile_vlan_id() {
  const nm::CommandResult r =
      nm::nmcli({"-g", "vlan.id", "connection", "show", PROFILE_NAME}, nm::EXISTS_TIMEOUT);
  if (r.exit_status != 0) return std::nullopt;
  const std::string_view id = text::strip(r.out);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

Outcome outcome(const nm::CommandResult& r) { return {r.exit_status == 0, r.err}; }

Outcome write_profile(std::int64_t vlan, const std::string& addr, bool exists) {
  return outcome(nm::nmcli(nm::vlan_profile_args(PROFILE_NAME, TRUNK_IFACE, vlan, addr, exists)));
}

}  // namespace

Outcome ensure_vlan_profile() {
  std::string addr;
  std::int64_t vlan = 0;
  try {
    addr = server_ip_of(network_from(read_checked("pppoe_subnet"))) + "/24";
    vlan = int_or(read_checked("pppoe_vlan_id"), FALLBACK_VLAN_ID);
  } catch (const SettingsUnreadable& e) {
    logger()->error("PPPoE VLAN profile left as it is: {}", e.what());
    return {false, e.what()};
  }
  if (probe_profile().exit_status != 0) return write_profile(vlan, addr, false);
  const std::string wanted = std::to_string(vlan);
  const std::optional<std::string> current = profile_vlan_id();
  if (current && *current != wanted) {
    // A modify would keep the old tag, and pppoe-server would then look for an interface
    // that does not exist.
    logger()->info("PPPoE VLAN id changed {} -> {}; recreating profile {}", *current, wanted,
                   PROFILE_NAME);
    remove_vlan_profile();
    return write_profile(vlan, addr, false);
  }
  return write_profile(vlan, addr, true);
}

Outcome apply_vlan() {
  Outcome ensured = ensure_vlan_profile();
  if (!ensured.first) return ensured;
  const nm::CommandResult up = nm::nmcli({"connection", "up", PROFILE_NAME}, 30s);
  if (up.exit_status != 0) return {false, up.err};
  logger()->info("PPPoE VLAN up on {} ({})", vlan_iface(), server_ip());
  return {true, up.err};
}

Outcome remove_vlan_profile() {
  const nm::CommandResult probe = probe_profile();
  // Only a probe that nmcli answered tells that the profile is gone.
  if (!answered(probe)) return {false, probe.err};
  if (probe.exit_status != 0) return {true, ""};
  nm::nmcli({"connection", "down", PROFILE_NAME}, 15s);
  const nm::CommandResult deleted = nm::nmcli({"connection", "delete", PROFILE_NAME});
  if (deleted.exit_status == 0) logger()->info("removed PPPoE VLAN profile {}", PROFILE_NAME);
  return outcome(deleted);
}

}  // namespace taluvex::subscriber_link
