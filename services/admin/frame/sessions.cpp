/*
 * Maps each session id to its expiry in monotonic nanoseconds and guards that map and the
 * generation counter with one mutex. Creating a session sweeps out the expired ones before
 * inserting. Looking one up or ending it checks only that entry, so the others stay in the map
 * until the next creation or gc.
 */
#include "admin/frame/sessions.hpp"

#include <iterator>
#include <utility>

#include "admin/frame/base64.hpp"
#include "common/base/clock.hpp"
#include "common/base/secure_random.hpp"

namespace taluvex::admin {

namespace {

constexpr std::size_t SESSION_ID_BYTES = 32;
constexpr std::int64_t NS_PER_S = 1'000'000'000;

}  // namespace

// Needs the lock held by the caller. The comparison is strict: a session is still live at the
// exact nanosecond of its expiry, as in validate and destroy.
void SessionStore::drop_expired(std::int64_t now_ns) {
  for (auto it = expiry_ns_.begin(); it != expiry_ns_.end();) {
    it = now_ns > it->second ? expiry_ns_.erase(it) : std::next(it);
  }
}

std::string SessionStore::add(std::string sid, std::int64_t now_ns) {
  drop_expired(now_ns);
  expiry_ns_[sid] = now_ns + SESSION_TTL_S * NS_PER_S;
  return sid;
}

std::string SessionStore::create() {
  // The id is drawn before the lock is taken, so other requests don't wait for the random source.
  std::string sid = base64::encode_urlsafe(secure_random::bytes(SESSION_ID_BYTES));
  const std::int64_t now_ns = clock::monotonic_ns();
  std::lock_guard lock(mutex_);
  return add(std::move(sid), now_ns);
}

std::optional<std::string> SessionStore::create_in(std::uint64_t generation) {
  std::string sid = base64::encode_urlsafe(secure_random::bytes(SESSION_ID_BYTES));
  const std::int64_t now_ns = clock::monotonic_ns();
  std::lock_guard lock(mutex_);
  // Checked under the same lock as the insert: a password change either came first and is seen
  // here, or comes later and erases the new session.
  if (generation != generation_) return std::nullopt;
  return add(std::move(sid), now_ns);
}

std::uint64_t SessionStore::generation() {
  std::lock_guard lock(mutex_);
  return generation_;
}

bool SessionStore::validate(const std::optional<std::string_view>& sid) {
  if (!sid || sid->empty()) return false;
  const std::int64_t now_ns = clock::monotonic_ns();
  std::lock_guard lock(mutex_);
  const auto it = expiry_ns_.find(std::string(*sid));
  if (it == expiry_ns_.end()) return false;
  if (now_ns > it->second) {
    expiry_ns_.erase(it);
    return false;
  }
  return true;
}

bool SessionStore::destroy(const std::optional<std::string_view>& sid) {
  if (!sid || sid->empty()) return false;
  const std::int64_t now_ns = clock::monotonic_ns();
  std::lock_guard lock(mutex_);
  const auto it = expiry_ns_.find(std::string(*sid));
  if (it == expiry_ns_.end()) return false;
  const bool live = now_ns <= it->second;
  expiry_ns_.erase(it);
  return live;
}

void SessionStore::new_generation(std::string_view keep) {
  std::lock_guard lock(mutex_);
  ++generation_;
  for (auto it = expiry_ns_.begin(); it != expiry_ns_.end();) {
    // The kept session retains its old expiry; an empty keep ends all.
    it = it->first == keep ? std::next(it) : expiry_ns_.erase(it);
  }
}

void SessionStore::gc() {
  const std::int64_t now_ns = clock::monotonic_ns();
  std::lock_guard lock(mutex_);
  drop_expired(now_ns);
}

std::size_t SessionStore::size() {
  std::lock_guard lock(mutex_);
  return expiry_ns_.size();
}

}  // namespace taluvex::admin
