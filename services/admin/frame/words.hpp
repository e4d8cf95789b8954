// What the pages show in place of the system's own forms of a value (a count with its noun is
// text::count_of): a link speed with its unit, NetworkManager's device state, the WAN's mode, a
// throttle key, an audit entry's details. Only the page's words change; the values kept and
// posted stay as they are.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/base/json.hpp"

namespace taluvex::admin::words {

// A port's speed in Mbit/s as "100 Mbit/s", "2.5 Gbit/s", "10 Gbit/s"; "—" for 0 (not known).
std::string link_speed(std::int64_t mbps);

// NetworkManager's device state ("100 (connected)") as its words ("connected"); any other
// text as it stands.
std::string device_state(std::string_view nm_state);

// The WAN's mode ("dhcp", "static", "pppoe") as the pages name it; "not set up" otherwise.
std::string wan_mode(std::string_view mode);

// The update state ("never", "error", "up_to_date", "update_available", "installing",
// "installed", "install_failed") as the System page says it; any other text as it stands.
std::string update_state(std::string_view result);

// A sum of pesos, whole or with up to two decimals and no trailing zeros: "5", "7.5", "6.25".
std::string pesos(double amount);

// What a voucher was paid, "₱10 (no coins)", "₱1 (1 coin)", "₱20 (4 coins)".
std::string paid(std::int64_t pesos, std::int64_t coins);

// A sales range key ("today", "7d", "30d", "all") and a sale's or a voucher's source ("all",
// "vend", "extend", "custom", "batch", "esp") as the pages name them; any other key as it
// stands.
std::string sales_range(std::string_view key);
std::string sale_source(std::string_view key);

// An audit log kind ("all", "auth", "rate", "voucher", "wizard") as the Audit page names it;
// any other key as it stands.
std::string audit_kind(std::string_view key);

// An audit action ("system.lan-subnet.apply") in words: "System: LAN subnet apply".
std::string audit_action(std::string_view action);

// A throttle key as the device it names: "mac:aa:bb:…" as "MAC aa:bb:…", "ip:10.0.10.5" as
// "IP address 10.0.10.5"; any other key as it stands.
std::string device_key(std::string_view key);

// An audit entry's details as "name: value" pairs joined by "; ", the names in words (no
// underscores), unix times as local times, yes and no for booleans, lists joined by ", ",
// records in brackets; empty and null values left out. A value that is no object reads as
// itself.
std::string details(const nlohmann::ordered_json& details);

}  // namespace taluvex::admin::words
