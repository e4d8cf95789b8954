// The system record: the box's identity and health, its WAN and LAN, the timezone, the two
// remote-admin switches, the state of the system's units, the update state and the coin
// acceptor's lines, as the System page and the GPIO tools page show it. Everything is read
// afresh on every call but the internet's reachability: the last answer of a probe taken in the
// background (internet_ok null before the first), so that no page waits on the internet.
// Nothing is written.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/json.hpp"

namespace taluvex::admin::system {

// The zones the timezone form offers, in this order: zone name, label.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 7> TIMEZONE_OPTIONS = {{
    {"Asia/Manila", "Asia/Manila (UTC+8) \u2014 Philippines"},
    {"Asia/Singapore", "Asia/Singapore (UTC+8)"},
    {"Asia/Hong_Kong", "Asia/Hong_Kong (UTC+8)"},
    {"Asia/Tokyo", "Asia/Tokyo (UTC+9) \u2014 Japan"},
    {"Asia/Bangkok", "Asia/Bangkok (UTC+7) \u2014 Thailand"},
    {"Asia/Jakarta", "Asia/Jakarta (UTC+7) \u2014 Indonesia"},
    {"Etc/UTC", "Etc/UTC (no offset)"},
}};

// The zone the box runs in: the host's files (the /etc/localtime link, then /etc/timezone),
// else the stored system_timezone, else "Asia/Manila".
std::string current_timezone();

// {current, options, is_custom}.
nlohmann::ordered_json timezone_summary();
// {enabled, active, reason, url, wan_ip, blocked}: blocked when the operator switched WAN admin
// on and the box keeps the port closed (a WAN address that is not private, or none).
nlohmann::ordered_json wan_admin_summary();
// {allowed, has_segments}: has_segments when a sub-vendo segment exists or PPPoE is on.
nlohmann::ordered_json sub_vendo_admin_summary();

struct ServiceState {
  std::string unit;
  std::string active;  // as systemd reports it, or "unknown"
  bool operator==(const ServiceState&) const = default;
};
// The units of TALUVEX_SERVICES in order, from one `systemctl is-active` of all five (3 s at
// most): a reply of other than five lines, or a failure to run, reads "unknown" for each.
std::vector<ServiceState> services_status();
// The states out of is-active's reply; empty when it does not have one line per unit.
std::vector<ServiceState> services_from_reply(std::string_view out);

// The whole record, keys in the page's order. Throws only what a reader lets escape (the coin
// lines when the settings cannot be read).
nlohmann::ordered_json load_system_data();

}  // namespace taluvex::admin::system
