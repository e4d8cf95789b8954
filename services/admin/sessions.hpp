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

// One per process; every request reaches it from its own thread. Nothing but the map is
// touched under its lock.
class SessionStore {
 public:
  // A new live session's id. Drops the expired sessions first, so that ids whose cookie
  // never came back do not pile up.
  std::string create();
  // Whether sid names a live session. An expired one is dropped when it is met; a live one is
  // not renewed. None and "" are false.
  bool validate(const std::optional<std::string_view>& sid);
  // Ends the session if there is one; none, "" and unknown ids do nothing.
  void destroy(const std::optional<std::string_view>& sid);
  // Ends every session but keep (which stays if it is live).
  void destroy_all_except(std::string_view keep);
  // Drops every expired session.
  void gc();
  std::size_t size();

 private:
  void drop_expired(std::int64_t now_ns);

  std::mutex mutex_;
  std::unordered_map<std::string, std::int64_t> expiry_ns_;  // id -> monotonic expiry
};

}  // namespace taluvex::admin
