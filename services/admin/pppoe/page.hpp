// GET /pppoe and what the PPPoE posts share: the supervisor unit's state, the commands that
// steer it, and the display forms of an account's caps and expiry. The admin never runs the
// concentrator, writes the CHAP secrets or signals a process itself: the supervisor does all
// that when its unit starts and when it is told to reload.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/subscribers/subscriber_accounts.hpp"

namespace taluvex::admin::pppoe {

inline constexpr const char* PAGE_PATH = "/pppoe";
inline constexpr const char* PPPOE_TEMPLATE = "pppoe.html";
inline constexpr const char* UNIT = "taluvex-pppoe";
inline constexpr std::chrono::seconds PROBE_TIMEOUT{8};
inline constexpr std::chrono::seconds SYSTEMCTL_TIMEOUT{30};

// An expiry date is the end of that day at this fixed offset, whatever the box's zone.
inline constexpr std::int64_t EXPIRY_OFFSET_S = std::int64_t{8} * 3600;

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
// ("nft: ..."), the final start ("service <verb>: ...") or the stop ("service stop: ...",
// which ends the off sequence there). Never throws.
CommandResult apply_state(bool enabled);

// The expiry's day at UTC+08:00 as YYYY-MM-DD; "" for none, 0 or a time beyond years 1-9999.
std::string date_str(std::optional<std::int64_t> expires_at);

// A cap in Mbps with six significant digits, as the edit form takes it back; "0" for none.
std::string mbps_text(std::int64_t kbps);
// A cap for the page: "Unlimited" at 0 or below, else Mbps with six significant digits.
std::string rate_display(std::int64_t kbps);

// The settings, their derived addresses and the unit's state, in the page's order.
struct Config {
  bool enabled = false;
  std::int64_t vlan_id = 0;
  std::string subnet;
  std::int64_t max_sessions = 0;
  std::string dns;
  std::string server_ip;
  std::string vlan_iface;
  std::string pool_start;
  bool service_active = false;
  // What the supervisor really hands pppoe-server: at most the pool's size.
  std::int64_t usable_sessions = 0;
};
Config read_config(bool active);
nlohmann::json to_json(const Config& config);

// An account as the page shows it: every column but the password, and the display values.
nlohmann::json account_view(const subscriber_accounts::Account& account, std::int64_t now);

// The page's own values: title, current_page, cfg and accounts (newest first).
nlohmann::json page_context(bool active, std::int64_t now);

}  // namespace taluvex::admin::pppoe
