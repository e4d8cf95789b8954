// The five values every admin page may use. The templates cannot call anything, so they are
// computed for each render: a page always shows the current role and LAN state. The WAN-admin
// state needs NetworkManager (a process) once the gate may open at all: pages share one reading
// of it, taken at most every few seconds and only for a signed-in page, which a page without a
// session shows as it stands.
#pragma once

#include "admin/frame/about.hpp"
#include "common/base/json.hpp"

namespace taluvex::admin {

// sbc_version and git_hash_short (fixed while the program runs), is_vendo, lan_state (intent,
// effective, degraded, reason) and emergency_wan_admin (active, subnet, url, reason). The
// WAN-admin state asks NetworkManager only when the gate may open at all, so an ordinary page
// runs no nmcli, and a page without a session (signed_in false) never does.
nlohmann::json page_globals(const about::LoadTime& load, bool signed_in);

// The page's own values with the globals added (a page's value of the same name wins).
nlohmann::json with_globals(nlohmann::json page, const about::LoadTime& load, bool signed_in);

}  // namespace taluvex::admin
