// GET /pppoe and what the PPPoE posts share: the display forms of an account's caps and
// expiry, the settings as the page shows them, and the page's values.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "admin/pppoe/unit.hpp"
#include "common/base/json.hpp"
#include "common/subscribers/subscriber_accounts.hpp"

namespace taluvex::admin::pppoe {

inline constexpr const char* PAGE_PATH = "/pppoe";
inline constexpr const char* PPPOE_TEMPLATE = "pppoe.html";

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
