// Connecting a device with a code: the code a purchase just showed or one typed by hand. It
// names a voucher of the central pool (where the client's segment may use that pool) or an
// access grant a sub-vendo board made for the client's own segment. The device's MAC goes into
// the authorized set for one presence window and the client gets its shaping; a voucher turns
// active (its validity clock starts at the first connect), a custom voucher's deferred sale is
// recorded then. Wrong codes are counted per device and lock it out for a while.
#pragma once

#include <cstdint>
#include <string>

#include "common/web/app.hpp"
#include "portal/identity.hpp"
#include "portal/portal.hpp"

namespace taluvex::portal::connect {

// Each wrong code of a device counts (a 403, 404 or 409 answer: unknown, unusable, or in use
// on another device); at the tenth within the decay window the device is locked, each lock of
// a streak twice the one before. A code that could not be checked (503) is not counted.
inline constexpr std::int64_t CODE_MAX_ATTEMPTS = 10;
inline constexpr std::int64_t CODE_LOCK_MINUTES = 5;
inline constexpr std::int64_t CODE_DECAY_MINUTES = 30;
inline constexpr std::int64_t CODE_MAX_LOCK_MINUTES = 240;

// POST /api/voucher/connect. A body that is not a JSON object, or whose code is not a string,
// is the client's error: 400 "bad_request".
JsonAnswer voucher_connect(const std::string& body, Client& client);

void add_routes(web::App& app);

}  // namespace taluvex::portal::connect
