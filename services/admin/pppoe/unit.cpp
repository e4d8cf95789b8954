/*
 * Steers the unit by running systemctl through the command module and turns failures, exceptions
 * included, into plain return values or log lines. apply_state is the top of it: it strings the
 * ruleset reload, the portal restart and the unit's commands together and returns at the first
 * failed result it checks. service_active feeds two decisions, whether signal_reload sends
 * anything and whether apply_state restarts or starts the unit.
 */
#include "admin/pppoe/unit.hpp"

#include <exception>

#include "admin/frame/admin.hpp"
#include "admin/network/portal_restart.hpp"
#include "common/base/command.hpp"
#include "common/base/text.hpp"
#include "common/netconf/nft_ruleset.hpp"
#include "common/subscribers/subscriber_link.hpp"

namespace taluvex::admin::pppoe {

namespace sl = subscriber_link;

bool service_active() {
  try {
    const command::Result r =
        command::run({"systemctl", "is-active", UNIT}, {.timeout = PROBE_TIMEOUT, .input = ""});
    return r.ok() && text::strip(r.out) == "active";
  } catch (const std::exception&) {
    // A probe that could not run counts as not active: signal_reload then sends nothing, and
    // apply_state picks "start".
    return false;
  }
}

CommandResult systemctl(const std::vector<std::string>& words, std::chrono::seconds timeout) {
  try {
    std::vector<std::string> argv{"systemctl"};
    argv.insert(argv.end(), words.begin(), words.end());
    const command::Result r = command::run(argv, {.timeout = timeout, .input = ""});
    if (r.ok()) return {true, ""};
    if (r.timed_out || r.not_found) return {false, r.error};
    return {false, std::string(text::strip(r.err.empty() ? r.out : r.err))};
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
}

void signal_reload() {
  if (!service_active()) return;
  try {
    const command::Result r =
        command::run({"systemctl", "kill", "--kill-whom=main", "-s", "HUP", UNIT},
                     {.timeout = PROBE_TIMEOUT, .input = ""});
    if (r.timed_out || r.not_found) logger()->warn("pppoe SIGHUP failed: {}", r.error);
  } catch (const std::exception& e) {
    logger()->warn("pppoe SIGHUP failed: {}", e.what());
  }
}

CommandResult apply_state(bool enabled) {
  if (enabled) {
    // The ruleset goes first, so a failed reload leaves the unit neither enabled nor started by
    // this call.
    const nft_ruleset::Result reloaded = nft_ruleset::write_and_reload();
    if (!reloaded.ok) return {false, "nft: " + reloaded.message};
    restart_portal_after_rebuild();
    // Not enabled, the unit serves nobody after the next reboot: as much a failure as a start.
    const CommandResult enabled_at_boot = systemctl({"enable", UNIT});
    if (!enabled_at_boot.ok) return {false, "service enable: " + enabled_at_boot.error};
    const std::string verb = service_active() ? "restart" : "start";
    const CommandResult started = systemctl({verb, UNIT});
    if (!started.ok) return {false, "service " + verb + ": " + started.error};
    return {true, ""};
  }
  // The result of the disable is not looked at: the stop below is tried either way and alone
  // decides whether the sequence goes on.
  systemctl({"disable", UNIT});
  // A supervisor still running still serves its subscribers: its VLAN and rules stay with it.
  const CommandResult stopped = systemctl({"stop", UNIT});
  if (!stopped.ok) return {false, "service stop: " + stopped.error};
  sl::remove_vlan_profile();
  const nft_ruleset::Result reloaded = nft_ruleset::write_and_reload();
  if (!reloaded.ok) return {false, "nft: " + reloaded.message};
  restart_portal_after_rebuild();
  return {true, ""};
}

}  // namespace taluvex::admin::pppoe
