// An access grant shown the way a voucher is: its seconds of use become whole minutes, and its
// end is the earlier of the use left (counted from when the device was last seen) and its
// wall-clock expiry.
#pragma once

#include <cstdint>

#include "common/base/json.hpp"
#include "portal/lookups.hpp"

namespace taluvex::portal {

// The whole answer of GET /api/session for a device whose session is this grant, at now:
// ok, version, voucher (the grant in the voucher's shape, with is_grant and the grant's
// on_sub_vendo) and extend null. Reads nothing.
nlohmann::ordered_json grant_session_response(const ActiveGrant& grant, std::int64_t now);

}  // namespace taluvex::portal
