// The admin's sessions: random ids, each live for SESSION_TTL_S from its creation and never
// renewed, held in memory only (a restart ends them all). Expiry runs on the monotonic clock,
// so a step of the wall clock (the first time sync after boot) neither ends nor extends one.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace taluvex::admin {

inline constexpr const char* SESSION_COOKIE = "taluvex_admin_session";
inline constexpr std::int64_t SESSION_TTL_S = 43200;
// 32 random bytes in URL-safe base64 without padding.
inline constexpr std::size_t SESSION_ID_LENGTH = 43;

// One per process; every request reaches it from its own thread. Nothing but the map and the
// password's generation is touched under its lock.
//
// The generation counts the owner password's changes. A sign-in takes it with the stored hash
// it verifies against and opens its session only while it is still the same, so that a change
// made during the derivation leaves no session of the old password behind.
class SessionStore {
 public:
  // A new live session's id. Drops the expired sessions first, so that ids whose cookie
  // never came back do not pile up.
  std::string create();
  // The same while the password's generation is still `generation`; none once it changed.
  std::optional<std::string> create_in(std::uint64_t generation);
  std::uint64_t generation();
  // The password changed: a new generation, and every session but keep (which stays if it is
  // live) ends.
  void new_generation(std::string_view keep);
  // Whether sid names a live session. An expired one is dropped when it is met; a live one is
  // not renewed. None and "" are false.
  bool validate(const std::optional<std::string_view>& sid);
  // Ends the session if there is one; none, "" and unknown ids do nothing. True when it ended
  // a live session (an expired one is dropped all the same, but was no longer live).
  bool destroy(const std::optional<std::string_view>& sid);
  // Drops every expired session.
  void gc();
  std::size_t size();

 private:
  void drop_expired(std::int64_t now_ns);
  // With the lock held.
  std::string add(std::string sid, std::int64_t now_ns);

  std::mutex mutex_;
  std::unordered_map<std::string, std::int64_t> expiry_ns_;  // id -> monotonic expiry
  std::uint64_t generation_ = 0;
};

}  // namespace taluvex::admin
