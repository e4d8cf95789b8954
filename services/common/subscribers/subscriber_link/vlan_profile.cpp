// The NetworkManager profile of the PPPoE VLAN, driven through nmcli alone.
#include <chrono>
#include <exception>

#include "common/base/command.hpp"
#include "common/base/text.hpp"
#include "common/subscribers/subscriber_link.hpp"
#include "common/subscribers/subscriber_link/internal.hpp"

namespace taluvex::subscriber_link {

using namespace internal;
using namespace std::chrono_literals;

namespace {

struct NmResult {
  int rc = 1;
  std::string out;
  std::string err;
  bool ran = false;  // false: nmcli is missing or was killed at its time-out
};

NmResult run_nmcli(const std::vector<std::string>& args, std::chrono::seconds timeout = 10s) {
  std::vector<std::string> argv{nmcli()};
  argv.insert(argv.end(), args.begin(), args.end());
  const command::Result r = command::run(argv, {.timeout = timeout, .input = {}});
  const std::string joined = text::join(args, " ");
  if (r.not_found) {
    logger()->warn("nmcli not found at {}", nmcli());
    return {1, "", "nmcli not found", false};
  }
  if (r.timed_out) {
    logger()->warn("nmcli {} timed out after {}s", joined, timeout.count());
    return {1, "", "timeout", false};
  }
  const int rc = r.term_signal != 0 ? -r.term_signal : r.exit_code;
  if (rc != 0) logger()->warn("nmcli {} -> rc={} stderr={}", joined, rc, text::strip(r.err));
  return {rc, r.out, r.err, true};
}

NmResult probe_profile() { return run_nmcli({"connection", "show", PROFILE_NAME}, 5s); }

std::optional<std::string> profile_vlan_id() {
  const NmResult r = run_nmcli({"-g", "vlan.id", "connection", "show", PROFILE_NAME}, 5s);
  if (r.rc != 0) return std::nullopt;
  const std::string_view id = text::strip(r.out);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

Outcome outcome(const NmResult& r) { return {r.rc == 0, r.err}; }

Outcome create_profile(const std::string& addr, const std::string& id) {
  return outcome(run_nmcli({"connection", "add", "type", "vlan", "con-name", PROFILE_NAME, "dev",
                            TRUNK_IFACE, "id", id, "ipv4.method", "manual", "ipv4.addresses", addr,
                            "ipv4.never-default", "yes", "connection.autoconnect", "yes"}));
}

}  // namespace

Outcome ensure_vlan_profile() {
  std::string addr;
  std::string wanted;
  try {
    addr = server_ip_of(network_from(read_checked("pppoe_subnet"))) + "/24";
    wanted = std::to_string(int_or(read_checked("pppoe_vlan_id"), FALLBACK_VLAN_ID));
  } catch (const SettingsUnreadable& e) {
    logger()->error("PPPoE VLAN profile left as it is: {}", e.what());
    return {false, e.what()};
  }
  if (probe_profile().rc != 0) return create_profile(addr, wanted);
  const std::optional<std::string> current = profile_vlan_id();
  if (current && *current != wanted) {
    // A modify would keep the old tag, and pppoe-server would then look for an interface
    // that does not exist.
    logger()->info("PPPoE VLAN id changed {} -> {}; recreating profile {}", *current, wanted,
                   PROFILE_NAME);
    remove_vlan_profile();
    return create_profile(addr, wanted);
  }
  return outcome(run_nmcli({"connection", "modify", PROFILE_NAME, "ipv4.method", "manual",
                            "ipv4.addresses", addr, "ipv4.gateway", "", "ipv4.never-default",
                            "yes", "connection.autoconnect", "yes"}));
}

Outcome apply_vlan() {
  const Outcome ensured = ensure_vlan_profile();
  if (!ensured.first) return ensured;
  const NmResult up = run_nmcli({"connection", "up", PROFILE_NAME}, 30s);
  if (up.rc != 0) return {false, up.err};
  logger()->info("PPPoE VLAN up on {} ({})", vlan_iface(), server_ip());
  return {true, up.err};
}

Outcome remove_vlan_profile() {
  const NmResult probe = probe_profile();
  // Only a probe that ran and found nothing means the profile is gone.
  if (!probe.ran) return {false, probe.err};
  if (probe.rc != 0) return {true, ""};
  run_nmcli({"connection", "down", PROFILE_NAME}, 15s);
  const NmResult deleted = run_nmcli({"connection", "delete", PROFILE_NAME});
  if (deleted.rc == 0) logger()->info("removed PPPoE VLAN profile {}", PROFILE_NAME);
  return outcome(deleted);
}

}  // namespace taluvex::subscriber_link
