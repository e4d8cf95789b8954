#include "admin/frame/login_backoff.hpp"

#include <utility>

#include "admin/frame/admin.hpp"
#include "admin/frame/page.hpp"
#include "admin/frame/password.hpp"
#include "common/web/response.hpp"

namespace taluvex::admin {

login_throttle::LoginThrottle& login_backoff() {
  static login_throttle::LoginThrottle instance{LOGIN_LIMITS};
  return instance;
}

PasswordAttempt::PasswordAttempt(std::string peer) : peer_(std::move(peer)) {
  const auto now = login_throttle::LoginThrottle::Clock::now();
  refused_ = login_backoff().locked(peer_, now);
  if (refused_) return;
  counted_at_ = now;
  locks_ = login_backoff().failed(peer_, now);
}

PasswordAttempt::~PasswordAttempt() {
  if (!refused_ && !judged_) login_backoff().withdraw(peer_, counted_at_);
}

void PasswordAttempt::accepted() {
  judged_ = true;
  login_backoff().succeeded(peer_);
}

void PasswordAttempt::rejected() {
  judged_ = true;
  if (!locks_) return;
  logger()->warn("login back-off: {} locked after {} failed passwords within {} minutes", peer_,
                 LOGIN_LIMITS.max_failures,
                 std::chrono::duration_cast<std::chrono::minutes>(LOGIN_LIMITS.window).count());
}

void add_login_share(web::App& app) {
  // Runs on the polling thread: answers from the path alone.
  const auto busy = [](web::Request& request) {
    return web::see_other(request.path == "/login" ? "/login?error=throttled"
                                                   : "/wizard/welcome?error=throttled");
  };
  // A flood of guesses from many addresses must not keep the operator out: a sign-in from an
  // address without a recent failure waits ahead of every guess from one with.
  const auto rank = [](const web::Request& request) {
    const bool failed = login_backoff().failed_lately(
        client_of(request), login_throttle::LoginThrottle::Clock::now());
    return failed ? 1 : 0;
  };
  app.add_share(LOGIN_SHARE, {.workers = static_cast<std::size_t>(password::MAX_CONCURRENT_DERIVATIONS),
                              .queue_max = LOGIN_QUEUE_MAX,
                              .max_wait = LOGIN_MAX_WAIT,
                              .busy = busy,
                              .rank = rank});
}

bool on_login_share(std::string_view handler) {
  return handler == "login_submit" || handler == "wizard_welcome_login";
}

}  // namespace taluvex::admin
