// GET /network: the primary LAN and its pending change, the LAN-port picker, the customers'
// DNS upstream, the DHCP pool, the sub-vendo segments, the router-API login and the walled
// garden. The page only reads; its forms post to the routes of lan_change, dhcp_reservations
// and segments (and of the router-access and system pages). The router-API password is never
// part of it: the page asks for it with a post of its own when the operator wants to see it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "admin/frame/network_outcome.hpp"
#include "common/base/json.hpp"

namespace taluvex::admin::network {

inline constexpr const char* NETWORK_TEMPLATE = "network.html";

// The page's own template values (the frame adds the globals and the flash and error texts).
// Every value is read afresh; a block whose read failed is marked unreadable.
nlohmann::json page_context();

// Where the page shows an error beside its form: one flag per form (subnet, port, pool,
// reservation, lease, segment) for the error key, and top for a key of none of them; all off
// for a key that has no text.
nlohmann::json error_places(std::string_view key);

// POST /api/network/rosapi-password: the stored password (recorded in the audit log as a
// reveal); none when it cannot be read.
std::optional<std::string> reveal_rosapi_password(const Caller& caller);

}  // namespace taluvex::admin::network
