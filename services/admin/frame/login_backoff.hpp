// The back-off of the owner password's guesses: the customers on the LAN reach the admin's
// port, and every guess costs a 16 MiB scrypt derivation. Five failures from one address
// within fifteen minutes lock it until they age out; a success clears its count. The login
// form and the wizard's sign-in share the one count.
//
// The sign-ins also wait for a derivation on workers of their own: a burst of them holds those
// and never the workers of every other page, and one that gets no worker soon is answered
// `throttled` at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/login_throttle.hpp"
#include "common/web/app.hpp"

namespace taluvex::admin {

inline constexpr login_throttle::Limits LOGIN_LIMITS{5, std::chrono::minutes{15}, 4096};

// The process's one count.
login_throttle::LoginThrottle& login_backoff();

// One password attempt of a client, begun under the gate before the derivation. It counts as
// a failure from the start, so that attempts whose derivations run at once count as well; a
// success takes the count back, and so does an attempt that ends without a verdict (the
// database unreadable, no password stored): only a guess counts. A wrong password also counts
// against the known-device mark the request carries (see login_rank).
class PasswordAttempt {
 public:
  explicit PasswordAttempt(const web::Request& request);
  ~PasswordAttempt();
  PasswordAttempt(const PasswordAttempt&) = delete;
  PasswordAttempt& operator=(const PasswordAttempt&) = delete;

  // The address is locked: no derivation, no audit row, no log line (a guess all the same).
  bool refused() const { return refused_; }
  void accepted();
  // Keeps the failure and counts the guess; says once, with a WARNING, that it locked the
  // address.
  void rejected();

 private:
  std::string peer_;
  std::optional<std::string> mark_;
  login_throttle::LoginThrottle::Clock::time_point counted_at_{};
  bool refused_ = false;
  bool locks_ = false;
  bool judged_ = false;
};

// Guesses lately (sign-ins refused by the password or the back-off, or turned away
// `throttled`), counted per client address and per device (the MAC the neighbour table gives
// for the address), for the order of the sign-ins' queue only. They lock no one out: every
// address behind a router is that router's MAC. A count ends after LOGIN_LIMITS.window without
// a guess of its own.
inline constexpr unsigned GUESSES_COUNTED = 32;
inline constexpr std::size_t GUESSERS_HELD = 4096;
void count_guess(const std::string& peer);
// Counts a guess only for the address or device that has guesses counted already: a sign-in
// turned away `throttled` is no guess by itself, and the owner who tries again after one must
// not fall behind fresh addresses; a guessing device's fresh addresses count all the same.
void count_throttled(const std::string& peer);
// Wrong passwords sent with the known-device mark of this nonce, within LOGIN_LIMITS.window.
unsigned wrong_passwords_of_mark(const std::string& nonce);
// The guesses of the address, or of its device when that has more.
unsigned guesses_lately(const std::string& peer);

// Whether the request carries the mark of a browser that signed in before (known_device) and
// has sent no wrong password with it lately. A mark that guessed may have leaked: it is no
// one's.
bool known_browser(const web::Request& request);

// Where a sign-in waits for a derivation: a browser that signed in before (known_device) and has
// sent no wrong password with its mark lately first and for as long as it takes, then by the
// guesses of its address and device, fewest first, so that neither fresh addresses nor fresh
// devices of one guesser keep the owner waiting behind them, nor does a mark that guesses go
// ahead of the owner. A mark that guessed counts as none, for or against its browser.
int login_rank(const web::Request& request);

// The worker share of the sign-in posts, the sign-ins that may wait for one of its workers
// (beyond: `throttled` at once), and how long one may wait (a few derivations' time on the
// board; one that waited longer is answered `throttled` when a worker comes to it).
inline constexpr const char* LOGIN_SHARE = "login";
inline constexpr std::size_t LOGIN_QUEUE_MAX = 16;
inline constexpr std::chrono::milliseconds LOGIN_MAX_WAIT{2000};
void add_login_share(web::App& app);
// Whether the route of this handler runs on the sign-ins' share.
bool on_login_share(std::string_view handler);

}  // namespace taluvex::admin
