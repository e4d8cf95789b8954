// The PPPoE supervisor's unit as the admin steers it: its state, the commands that start,
// stop and reload it, and bringing it in line with the stored switch. The admin never runs the
// concentrator, writes the CHAP secrets or signals a process itself: the supervisor does all
// that when its unit starts and when it is told to reload.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace taluvex::admin::pppoe {

inline constexpr const char* UNIT = "taluvex-pppoe";
inline constexpr std::chrono::seconds PROBE_TIMEOUT{8};
inline constexpr std::chrono::seconds SYSTEMCTL_TIMEOUT{30};

struct CommandResult {
  bool ok = false;
  std::string error;
  bool operator==(const CommandResult&) const = default;
};

// `systemctl is-active taluvex-pppoe` answers "active" (8 s at most). Never throws.
bool service_active();

// `systemctl <words...>`; the error is stderr, else stdout, trimmed, or what kept the command
// from running. Never throws.
CommandResult systemctl(const std::vector<std::string>& words,
                        std::chrono::seconds timeout = SYSTEMCTL_TIMEOUT);

// Tells a running supervisor to reload its accounts: SIGHUP to its main process only, since
// pppd ends its link on SIGHUP and every process of the unit would get a plain `kill`.
// Nothing is sent unless the unit is active; a lost signal is made good by the supervisor's
// own periodic pass. Never throws.
void signal_reload();

// Brings the unit, the PPPoE VLAN profile and the ruleset in line with the stored switch:
// on: ruleset reload, portal restart, enable, start (restart when running); off: disable,
// stop, profile removal, ruleset reload, portal restart. Fails on the ruleset reload
// ("nft: ..."), the enable ("service enable: ...", which ends the on sequence there), the
// final start ("service <verb>: ...") or the stop ("service stop: ...", which ends the off
// sequence there). Never throws.
CommandResult apply_state(bool enabled);

}  // namespace taluvex::admin::pppoe
