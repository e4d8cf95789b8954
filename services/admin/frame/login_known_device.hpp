// The mark of a browser that signed in before: set with every sign-in that succeeds, and read
// when a sign-in waits for a derivation, so that the owner's own browser goes ahead of every
// guess however many addresses and devices the guesses come from. It opens nothing by itself:
// a marked browser still needs the password and meets the same back-off.
//
// The mark is its issue time and a random nonce, signed with HMAC-SHA256 under a key of the
// box's own (KEY_PATH, 0600, made at the first start): no one can forge one without the key,
// and a restart of the admin keeps the marks it set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/web/request.hpp"
#include "common/web/response.hpp"

namespace taluvex::admin::known_device {

inline constexpr const char* COOKIE = "taluvex_admin_device";
inline constexpr std::int64_t TTL_S = std::int64_t{180} * 86400;
inline constexpr const char* KEY_PATH = "/var/lib/taluvex/admin-device.key";
inline constexpr std::size_t KEY_BYTES = 32;

// Reads the key, or makes it when there is none. Where it can be neither read nor made, the
// marks are signed with a key of this process alone (they last until the admin restarts),
// with a WARNING. Called once at start, before any request; later calls do nothing.
void load_key();

// Sets a fresh mark on the answer to a sign-in that succeeded.
void mark(web::Response& response);

// Whether the request carries a mark this box signed that has not expired. Answers at once (no
// file, no database): it runs on the thread that read the request.
bool carried_by(const web::Request& request);

// The mark's value for the issue time (unix seconds) and nonce, as mark() sets it.
std::string sign(std::int64_t issued, std::string_view nonce);

}  // namespace taluvex::admin::known_device
