// The mark of a browser that signed in before: set with every sign-in that succeeds, and read
// when a sign-in waits for a derivation, so that the owner's own browser goes ahead of every
// guess however many addresses and devices the guesses come from. It opens nothing by itself:
// a marked browser still needs the password and meets the same back-off.
//
// The mark is its issue time and a random nonce, signed with HMAC-SHA256 under a key of the
// box's own (KEY_PATH, 0600, made at the first start): no one can forge one without the key,
// and a restart of the admin keeps the marks it set. The signed text also holds a digest of the
// stored owner password hash (never sent): a new password voids every mark set before it, so a
// mark that leaked goes no further than the password it was earned with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/web/request.hpp"
#include "common/web/response.hpp"

namespace taluvex::admin::known_device {

inline constexpr const char* COOKIE = "taluvex_admin_device";
inline constexpr std::int64_t TTL_S = std::int64_t{180} * 86400;
inline constexpr const char* KEY_PATH = "/var/lib/taluvex/admin-device.key";
inline constexpr std::size_t KEY_BYTES = 32;

// Reads the key, or makes and stores it when there is none. Where the key is there but cannot
// be read, or is not a key, or where none can be stored, the marks are signed with a key of
// this process alone (they last until the admin restarts), with a WARNING: a key that is there
// is never replaced, as that would void every mark. Called once at start, before any request;
// later calls do nothing.
void load_key();

// The owner password hash now stored (empty: none is): the marks signed from here on are
// signed with it, and only those are known. Called at start and wherever the hash is written.
void owner_password(std::string_view stored_hash);

// Sets a fresh mark on the answer to a sign-in that succeeded with the stored hash given.
void mark(web::Response& response, std::string_view stored_hash);

// The nonce of the mark the request carries, where this box signed it for the password now
// stored and it has not expired. Answers at once (no file, no database): it runs on the thread
// that read the request.
std::optional<std::string> nonce_of(const web::Request& request);
inline bool carried_by(const web::Request& request) { return nonce_of(request).has_value(); }

// The mark's value for the issue time (unix seconds) and nonce under the password now stored,
// as mark() sets it.
std::string sign(std::int64_t issued, std::string_view nonce);

}  // namespace taluvex::admin::known_device
