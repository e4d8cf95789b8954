// The five values every admin page may use. The templates cannot call anything, so they are
// computed for each render, never cached: a page always shows the current role, LAN state and
// WAN-admin state.
#pragma once

#include "admin/frame/about.hpp"
#include "common/base/json.hpp"

namespace taluvex::admin {

// sbc_version and git_hash_short (fixed while the program runs), is_vendo, lan_state (intent,
// effective, degraded, reason) and emergency_wan_admin (active, subnet, url, reason). The
// WAN-admin state asks NetworkManager only when the gate may open at all, so an ordinary page
// runs no nmcli.
nlohmann::json page_globals(const about::LoadTime& load);

// The page's own values with the globals added (a page's value of the same name wins).
nlohmann::json with_globals(nlohmann::json page, const about::LoadTime& load);

}  // namespace taluvex::admin
