/*
 * Keeps one failure count for the process, built on first use, and charges an attempt to it on
 * construction; the caller then ends an attempt that was not refused with accepted() or
 * rejected().
 */
#include "admin/login_backoff.hpp"

#include <utility>

#include "admin/admin.hpp"

namespace taluvex::admin {

login_throttle::LoginThrottle& login_backoff() {
  static login_throttle::LoginThrottle instance{LOGIN_LIMITS};
  return instance;
}

PasswordAttempt::PasswordAttempt(std::string peer) : peer_(std::move(peer)) {
  const auto now = login_throttle::LoginThrottle::Clock::now();
  refused_ = login_backoff().locked(peer_, now);
  // A refused attempt skips failed(), so locks_ stays false for it.
  if (!refused_) locks_ = login_backoff().failed(peer_, now);
}

void PasswordAttempt::accepted() { login_backoff().succeeded(peer_); }

void PasswordAttempt::rejected() {
  if (!locks_) return;
  logger()->warn("login back-off: {} locked after {} failed passwords within {} minutes", peer_,
                 LOGIN_LIMITS.max_failures,
                 std::chrono::duration_cast<std::chrono::minutes>(LOGIN_LIMITS.window).count());
}

}  // namespace taluvex::admin
