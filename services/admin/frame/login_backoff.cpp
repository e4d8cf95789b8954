#include "admin/frame/login_backoff.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "admin/frame/admin.hpp"
#include "admin/frame/login_known_device.hpp"
#include "admin/frame/page.hpp"
#include "admin/frame/password.hpp"
#include "common/base/db.hpp"
#include "common/firewall/nft.hpp"
#include "common/web/response.hpp"

namespace taluvex::admin {

namespace {

using Clock = login_throttle::LoginThrottle::Clock;

// Guesses per key, up to GUESSES_COUNTED, for up to GUESSERS_HELD keys.
class GuessCounts {
 public:
  void count(const std::string& key, Clock::time_point now) {
    const std::lock_guard lock(mutex_);
    auto found = counts_.find(key);
    if (found == counts_.end()) {
      if (counts_.size() >= GUESSERS_HELD) drop_stalest(now);
      found = counts_.emplace(key, Count{}).first;
    }
    Count& c = found->second;
    if (now - c.last > LOGIN_LIMITS.window) c.guesses = 0;
    c.guesses = std::min(c.guesses + 1, GUESSES_COUNTED);
    c.last = now;
  }

  // Counts only where a count is under way.
  void count_if_counted(const std::string& key, Clock::time_point now) {
    const std::lock_guard lock(mutex_);
    const auto found = counts_.find(key);
    if (found == counts_.end() || now - found->second.last > LOGIN_LIMITS.window) return;
    found->second.guesses = std::min(found->second.guesses + 1, GUESSES_COUNTED);
    found->second.last = now;
  }

  unsigned lately(const std::string& key, Clock::time_point now) {
    const std::lock_guard lock(mutex_);
    const auto found = counts_.find(key);
    if (found == counts_.end() || now - found->second.last > LOGIN_LIMITS.window) return 0;
    return found->second.guesses;
  }

 private:
  struct Count {
    unsigned guesses = 0;
    Clock::time_point last;
  };

  // Those whose count has ended, or else the one whose last guess is oldest.
  void drop_stalest(Clock::time_point now) {
    std::erase_if(counts_, [&](const auto& entry) {
      return now - entry.second.last > LOGIN_LIMITS.window;
    });
    if (counts_.size() < GUESSERS_HELD) return;
    const auto stalest = std::min_element(
        counts_.begin(), counts_.end(),
        [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
    counts_.erase(stalest);
  }

  std::mutex mutex_;
  std::unordered_map<std::string, Count> counts_;
};

GuessCounts& by_address() {
  static GuessCounts instance;
  return instance;
}

GuessCounts& by_device() {
  static GuessCounts instance;
  return instance;
}

GuessCounts& by_mark() {
  static GuessCounts instance;
  return instance;
}

}  // namespace

void count_guess(const std::string& peer) {
  const auto now = Clock::now();
  by_address().count(peer, now);
  if (const std::optional<std::string> device = nft::lookup_mac_of_peer(peer)) {
    by_device().count(*device, now);
  }
}

void count_throttled(const std::string& peer) {
  const auto now = Clock::now();
  by_address().count_if_counted(peer, now);
  if (const std::optional<std::string> device = nft::lookup_mac_of_peer(peer)) {
    by_device().count_if_counted(*device, now);
  }
}

unsigned wrong_passwords_of_mark(const std::string& nonce) {
  return by_mark().lately(nonce, Clock::now());
}

unsigned guesses_lately(const std::string& peer) {
  const auto now = Clock::now();
  unsigned guesses = by_address().lately(peer, now);
  if (const std::optional<std::string> device = nft::lookup_mac_of_peer(peer)) {
    guesses = std::max(guesses, by_device().lately(*device, now));
  }
  return guesses;
}

bool known_browser(const web::Request& request) {
  const std::optional<std::string> mark = known_device::nonce_of(request);
  return mark && wrong_passwords_of_mark(*mark) == 0;
}

int login_rank(const web::Request& request) {
  // The owner's browser waits for the derivations under way however slow the board is: turned
  // away, it would only try again behind the same flood. A mark that has sent a wrong password
  // lately is not taken for the owner's: it may have leaked, and guesses with it must not go
  // ahead of the owner. Nor does it count against whoever carries it: anyone who copied it can
  // add to its wrong passwords, and would put the owner's own browser behind the flood. Its
  // browser waits as one without a mark, by its address and device.
  if (known_browser(request)) return -1;
  return static_cast<int>(guesses_lately(client_of(request)));
}

login_throttle::LoginThrottle& login_backoff() {
  static login_throttle::LoginThrottle instance{LOGIN_LIMITS};
  return instance;
}

PasswordAttempt::PasswordAttempt(const web::Request& request)
    : peer_(client_of(request)), mark_(known_device::nonce_of(request)) {
  const auto now = login_throttle::LoginThrottle::Clock::now();
  refused_ = login_backoff().locked(peer_, now);
  if (refused_) {
    count_guess(peer_);
    return;
  }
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
  count_guess(peer_);
  if (mark_) by_mark().count(*mark_, Clock::now());
  if (!locks_) return;
  logger()->warn("login back-off: {} locked after {} failed passwords within {} minutes", peer_,
                 LOGIN_LIMITS.max_failures,
                 std::chrono::duration_cast<std::chrono::minutes>(LOGIN_LIMITS.window).count());
}

void add_login_share(web::App& app) {
  known_device::load_key();
  try {
    SQLite::Database conn = db::open_db(true);
    known_device::owner_password(password::get_owner_password_hash(conn).value_or(""));
  } catch (const std::exception& e) {
    // Until a sign-in succeeds no mark is known: the owner's browser waits like a new one.
    logger()->warn("known devices: the owner password cannot be read ({})", e.what());
  }
  // Runs on the polling thread or a worker: answers from the path alone. A guesser that fills
  // the queue from fresh addresses is turned away here again and again, and each time counts
  // against its device once that has guessed.
  const auto busy = [](web::Request& request) {
    count_throttled(client_of(request));
    return web::see_other(request.path == "/login" ? "/login?error=throttled"
                                                   : "/wizard/welcome?error=throttled");
  };
  app.add_share(LOGIN_SHARE, {.workers = static_cast<std::size_t>(password::MAX_CONCURRENT_DERIVATIONS),
                              .queue_max = LOGIN_QUEUE_MAX,
                              .max_wait = LOGIN_MAX_WAIT,
                              .busy = busy,
                              .rank = login_rank});
}

bool on_login_share(std::string_view handler) {
  return handler == "login_submit" || handler == "wizard_welcome_login";
}

}  // namespace taluvex::admin
