// The network page's two router-access posts: the login the sub-vendo boards use on the
// router-API emulator (read at every login, so a change needs no restart), and the walled
// garden, the destinations every hotspot customer reaches without a voucher. Each pair of
// settings is stored together or not at all.
#pragma once

#include <string_view>

#include "admin/frame/network_outcome.hpp"

namespace taluvex::admin::network {

inline constexpr std::size_t API_FIELD_MAX_CHARS = 64;

// POST /network/api-credentials. Both values trimmed; the user is required; an empty password
// keeps the stored one (the page never shows it), so the user can change alone. The password
// is neither logged nor audited.
Outcome api_credentials(const Caller& caller, std::string_view api_user, std::string_view api_pass);

// POST /network/walled-garden: stores the switch and the domain list, rewrites dnsmasq and
// restarts it; switched off, the firewall's set of walled-garden addresses is emptied at once.
// Runs under the network lock.
Outcome walled_garden(const Caller& caller, std::string_view enabled, std::string_view domains);

}  // namespace taluvex::admin::network
