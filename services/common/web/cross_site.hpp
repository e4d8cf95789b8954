// The check every POST of a table route passes: a page of another site (another host or port,
// such as the captive portal on port 80 of the same address) must not make a signed-in
// browser post a form here. The Origin header, or without one the Referer, must name the
// same host and port as the Host header; a request with neither passes (browsers send one with
// every cross-site form post). The scheme counts too: the frame serves http alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/web/request.hpp"
#include "common/web/response.hpp"

namespace taluvex::web {

// True when the request's Origin (or, without one, its Referer) names another scheme than http
// or another host:port than its Host, is "null", or cannot be read. Hosts compare case-insensitively; a missing port is
// the scheme's (80 for http, 443 for https) and Host's is 80.
bool cross_site(const Request& request);

// The host of a Host header ("name", "name:port", "[v6]:port"), lower-case and without its
// port or brackets; none when it cannot be read as one.
std::optional<std::string> host_of(std::string_view host_header);

// 403 {"ok": false, "error": "cross_site"}.
Response cross_site_refusal();

}  // namespace taluvex::web
