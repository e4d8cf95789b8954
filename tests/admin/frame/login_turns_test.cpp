// Sign-ins while their derivations cannot run, in-process on the admin's real rows: the test
// holds both derivation turns, so that every sign-in that got as far as its derivation waits
// there until the test lets the turns go. Meanwhile the gate must be free, a locked address
// must cost no derivation, and a burst of sign-ins must leave the other pages their workers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../common/web/raw_http.hpp"
#include "admin/frame/audit.hpp"
#include "admin/frame/handlers.hpp"
#include "admin/frame/login_backoff.hpp"
#include "admin/frame/login_known_device.hpp"
#include "admin/frame/password.hpp"
#include "admin/frame/sessions.hpp"
#include "admin/frame/wiring.hpp"
#include "built.hpp"
#include "common/base/clock.hpp"
#include "common/web/server.hpp"
#include "support.hpp"

namespace admin = taluvex::admin;
namespace web = taluvex::web;

using namespace std::chrono_literals;
using taluvex::testing::put_config;

namespace {

constexpr std::size_t TURNS = static_cast<std::size_t>(admin::password::MAX_CONCURRENT_DERIVATIONS);

// Addresses that have begun a password attempt and not been judged (the back-off's count is
// taken when a sign-in begins, under the gate).
std::size_t attempts_counted() {
  return admin::login_backoff().tracked(std::chrono::steady_clock::now());
}

// Waits up to a minute for done() to hold; the bound only ends a test that would hang.
template <typename Done>
bool within_a_minute(Done done) {
  for (const auto until = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

std::size_t failed_sign_ins() {
  return static_cast<std::size_t>(taluvex::testing::count_rows(
      "audit_log WHERE action = 'auth.login' AND details_json LIKE '%false%'"));
}

class LoginTurns : public taluvex::testing::StateDbTest {
 protected:
  void SetUp() override {
    StateDbTest::SetUp();
    admin::audit::init_audit_log();
    put_config("wizard_completed", "1");
    put_config("owner_password_hash", admin::password::hash_password("owner pass"));
    admin::add_routes(app_, gate_, program_, admin::all_handlers());
    admin::login_backoff().succeeded("10.0.10.50");
  }

  // Both turns taken by the test until let_go().
  void hold_turns() {
    for (std::size_t i = 0; i < TURNS; ++i) held_.emplace_back();
  }
  void let_go() { held_.clear(); }
  // Lets the turns go when it goes: declared after the futures of the sign-ins that wait for
  // them, it goes first, also when an assertion ends the test early, so that no future's end
  // waits for ever on a sign-in that waits for the turns.
  [[nodiscard]] std::shared_ptr<void> let_go_at_exit() {
    return {nullptr, [this](void*) { let_go(); }};
  }

  // The app served on a free port of 127.0.0.1 for the rest of the test.
  int serve() {
    server_ = std::make_unique<web::Server>(app_);
    if (!server_->bind("127.0.0.1", 0)) throw std::runtime_error("no port to serve on");
    server_->start();
    return server_->port();
  }
  web::testing::Reply ask(const std::string& from, const std::string& request) const {
    web::testing::RawConnection connection(server_->port(), from, "127.0.0.1");
    EXPECT_TRUE(connection.send(request));
    return connection.read_reply(false, 120s).value_or(web::testing::Reply{});
  }
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(server_->port()) + "\r\n"; }
  std::string login(const std::string& form, const std::string& more = "") const {
    return "POST /login HTTP/1.1\r\n" + host() + more +
           "Connection: close\r\nContent-Type: application/x-www-form-urlencoded\r\n"
           "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form;
  }
  // A wrong guess from each of n addresses prefix + 1..n at once, each counted in answered
  // when its answer came.
  std::vector<std::future<web::testing::Reply>> guesses(int n, std::atomic<std::size_t>& answered,
                                                        const std::string& prefix = "127.0.3.",
                                                        const std::string& more = "") {
    std::vector<std::future<web::testing::Reply>> burst;
    for (int i = 1; i <= n; ++i) {
      burst.push_back(std::async(std::launch::async, [&, from = prefix + std::to_string(i), more] {
        web::testing::Reply reply = ask(from, login("password=a+guess", more));
        ++answered;
        return reply;
      }));
    }
    return burst;
  }

  // In-process, on the app's own path (no server, no worker share).
  web::Response send(const std::string& method, const std::string& path, const std::string& form,
                     const std::string& cookie = "") {
    web::Request request;
    request.method = method;
    request.path = path;
    request.form = web::parse_query(form);
    request.headers.emplace("Host", "127.0.0.1:8080");
    if (!cookie.empty()) request.headers.emplace("Cookie", cookie);
    request.peer_address = "10.0.10.50";
    return app_.handle(request);
  }

  std::string cookie() { return std::string(admin::SESSION_COOKIE) + "=" + sessions_.create(); }

  admin::SessionStore sessions_;
  admin::Program program_ = admin::make_program(
      admin::paths_beside(
          std::filesystem::path(taluvex::testing::built("taluvex_admin")).parent_path()),
      {}, sessions_);
  web::Gate gate_;
  web::App app_{admin::web_settings(sessions_)};
  std::list<admin::password::DerivationTurn> held_;
  std::unique_ptr<web::Server> server_;
};

// "taluvex_admin_device=<mark>" from the answer's Set-Cookie headers, "" without one.
std::string known_mark(const web::Response& response) {
  const std::string name = std::string(admin::known_device::COOKIE) + "=";
  for (const auto& [header, value] : response.headers) {
    if (header == "Set-Cookie" && value.starts_with(name)) return value.substr(0, value.find(';'));
  }
  return "";
}

std::string location(const web::testing::Reply& reply) {
  const std::size_t at = reply.head.find("Location: ");
  if (at == std::string::npos) return "";
  return reply.head.substr(at + 10, reply.head.find("\r\n", at) - at - 10);
}

// A sign-in lets the gate go for its derivation: a gated page is answered meanwhile.
TEST_F(LoginTurns, AGatedPageIsAnsweredWhileASignInDerives) {
  hold_turns();
  const std::size_t before = attempts_counted();
  auto login = std::async(std::launch::async,
                          [this] { return send("POST", "/login", "password=a+guess"); });
  const std::shared_ptr<void> login_turns = let_go_at_exit();
  ASSERT_TRUE(within_a_minute([&] { return attempts_counted() == before + 1; }));
  auto page = std::async(std::launch::async, [this] { return send("GET", "/about", "", cookie()); });
  const std::shared_ptr<void> turns = let_go_at_exit();
  const bool answered = page.wait_for(60s) == std::future_status::ready;
  let_go();
  EXPECT_TRUE(answered);
  EXPECT_EQ(page.get().status, 200);
  EXPECT_EQ(login.get().header("Location"), "/login?error=invalid");
}

// Sixteen guesses at once from one address: each is counted before its derivation, so the
// sixth and later are refused without one, though none of the first five has finished.
TEST_F(LoginTurns, ParallelGuessesFromOneAddressMakeFiveDerivations) {
  hold_turns();
  std::vector<std::future<web::Response>> guesses;
  for (int i = 0; i < 16; ++i) {
    guesses.push_back(std::async(std::launch::async,
                                 [this] { return send("POST", "/login", "password=a+guess"); }));
  }
  const std::shared_ptr<void> turns = let_go_at_exit();
  const auto answered = [&] {
    std::size_t n = 0;
    for (auto& guess : guesses) n += guess.wait_for(0s) == std::future_status::ready ? 1 : 0;
    return n;
  };
  const bool refused_at_once = within_a_minute([&] { return answered() == 11; });
  let_go();
  EXPECT_TRUE(refused_at_once) << answered() << " answered while the derivations waited";
  std::size_t throttled = 0;
  for (auto& guess : guesses) {
    const std::string location = guess.get().header("Location").value_or("");
    throttled += location == "/login?error=throttled" ? 1 : 0;
  }
  EXPECT_EQ(throttled, 11u);
  EXPECT_EQ(failed_sign_ins(), 5u);
}

// 64 sign-ins from 64 addresses over HTTP while no derivation can run: they wait on workers of
// their own, those beyond the share's queue are answered `throttled` at once, and a signed-in
// page is answered on the other workers.
TEST_F(LoginTurns, ASignInBurstLeavesThePagesTheirWorkers) {
  serve();
  hold_turns();
  const std::size_t before = attempts_counted();
  std::atomic<std::size_t> answered{0};
  std::vector<std::future<web::testing::Reply>> burst = guesses(64, answered);
  const std::shared_ptr<void> turns = let_go_at_exit();
  // Every sign-in has been answered, is at its derivation or waits in the share's queue.
  const bool settled = within_a_minute([&] {
    return answered + (attempts_counted() - before) >= burst.size() - admin::LOGIN_QUEUE_MAX;
  });
  std::optional<web::testing::Reply> page;
  if (settled) {
    page = ask("127.0.4.1", "GET /about HTTP/1.1\r\n" + host() + "Connection: close\r\nCookie: " +
                                cookie() + "\r\n\r\n");
  }
  let_go();
  ASSERT_TRUE(settled) << answered << " answered, " << attempts_counted() - before << " deriving";
  EXPECT_EQ(page->status, 200);
  std::size_t throttled = 0;
  std::size_t invalid = 0;
  for (auto& reply : burst) {
    const std::string where = location(reply.get());
    throttled += where == "/login?error=throttled" ? 1 : 0;
    invalid += where == "/login?error=invalid" ? 1 : 0;
  }
  // Those that waited in the queue ran or were turned away, as the wait had lasted.
  EXPECT_EQ(throttled + invalid, burst.size());
  EXPECT_GE(throttled, burst.size() - admin::LOGIN_QUEUE_MAX - TURNS);
}

// 64 guesses from 64 addresses fill the sign-ins' share while no derivation can run; the
// owner's sign-in takes the place of the newest guess waiting, goes ahead of the others and is
// let in: from an address with fewer guesses than theirs, or from a browser that signed in
// before however fresh the guessers' addresses, or with a mark that leaked into the guesses
// from an address with fewer guesses than theirs.
TEST_F(LoginTurns, TheOwnerGetsThroughAFloodOfGuessesFromManyAddresses) {
  serve();
  const std::string mark = known_mark(send("POST", "/login", "password=owner+pass"));
  ASSERT_FALSE(mark.empty()) << "no known-device mark set";
  const std::string with_mark = "Cookie: " + mark + "\r\n";
  struct Case {
    const char* owner;
    bool guessers_guessed_before;
    std::string more;
    // The guesses carry the owner's mark, which has sent wrong passwords before them.
    bool mark_leaked;
  };
  const Case cases[] = {
      {"a new browser at an address without guesses", true, "", false},
      {"the browser that signed in before", false, with_mark, false},
      {"the browser that signed in before, its mark in the guesses", true, with_mark, true},
  };
  int round = 0;
  for (const Case& c : cases) {
    ++round;
    const std::string prefix = "127.0." + std::to_string(10 + round) + ".";
    if (c.guessers_guessed_before) {
      for (int i = 1; i <= 64; ++i) admin::count_guess(prefix + std::to_string(i));
    }
    if (c.mark_leaked) {
      for (int i = 0; i < 3; ++i) send("POST", "/login", "password=a+guess", mark);
    }
    hold_turns();
    std::atomic<std::size_t> answered{0};
    std::vector<std::future<web::testing::Reply>> burst =
        guesses(64, answered, prefix, c.mark_leaked ? with_mark : "");
    const std::size_t turned_away = burst.size() - admin::LOGIN_QUEUE_MAX - TURNS;
    std::future<web::testing::Reply> owner;
    const std::shared_ptr<void> turns = let_go_at_exit();
    ASSERT_TRUE(within_a_minute([&] { return answered == turned_away; }))
        << c.owner << ": " << answered << " guesses answered while the derivations waited";
    owner = std::async(std::launch::async, [this, &c, round] {
      return ask("127.0." + std::to_string(20 + round) + ".1",
                 login("password=owner+pass", c.more));
    });
    const bool displaced = within_a_minute([&] {
      return answered == turned_away + 1 || owner.wait_for(0s) == std::future_status::ready;
    }) && answered == turned_away + 1;
    let_go();
    EXPECT_TRUE(displaced) << c.owner << ": no waiting guess gave its place to the owner";
    const web::testing::Reply in = owner.get();
    EXPECT_EQ(location(in), "/dashboard") << c.owner << ": " << in.head;
    for (auto& reply : burst) {
      const std::string where = location(reply.get());
      EXPECT_TRUE(where == "/login?error=throttled" || where == "/login?error=invalid") << where;
    }
  }
}

// The mark counts only as the box signed it, and only until it expires.
TEST_F(LoginTurns, OnlyTheBoxsOwnUnexpiredMarkIsKnown) {
  const std::string mark = known_mark(send("POST", "/login", "password=owner+pass"));
  ASSERT_FALSE(mark.empty());
  const std::string value = mark.substr(mark.find('=') + 1);
  const std::int64_t now = taluvex::clock::now_unix();
  constexpr std::int64_t TTL = admin::known_device::TTL_S;
  const std::size_t dot = value.find('.');
  const std::size_t last = value.rfind('.');
  const std::string nonce = value.substr(dot + 1, last - dot - 1);
  const std::string signature = value.substr(last + 1);
  const struct {
    const char* what;
    std::string value;
    bool known;
  } cases[] = {
      {"as set", value, true},
      {"signed now", admin::known_device::sign(now, nonce), true},
      {"at the end of its life", admin::known_device::sign(now - TTL, nonce), true},
      {"expired", admin::known_device::sign(now - TTL - 60, nonce), false},
      {"issue time changed", std::to_string(now + 1) + "." + nonce + "." + signature, false},
      {"signature cut", value.substr(0, value.size() - 1), false},
      {"no signature", std::to_string(now) + "." + nonce, false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    web::Request request;
    request.headers.emplace("Cookie", std::string(admin::known_device::COOKIE) + "=" + c.value);
    EXPECT_EQ(admin::known_device::carried_by(request), c.known) << c.what;
  }
  // The key the marks are signed with is the box's alone.
  struct stat key {};
  ASSERT_EQ(::stat(admin::known_device::KEY_PATH, &key), 0);
  EXPECT_EQ(key.st_mode & 0777, 0600);
  EXPECT_EQ(static_cast<std::size_t>(key.st_size), admin::known_device::KEY_BYTES);
}

// A mark goes ahead of every guess only while it has sent no wrong password, and only under the
// password it was earned with: one that leaked guesses no further ahead than any address.
TEST_F(LoginTurns, AMarkGoesFirstOnlyWhileItGuessesNotAndUnderItsOwnPassword) {
  const auto signed_in = [this] {
    return known_mark(send("POST", "/login", "password=owner+pass"));
  };
  // Where a sign-in with the mark from an address without guesses of its own would wait.
  const auto rank = [](const std::string& mark) {
    web::Request request;
    request.headers.emplace("Cookie", mark);
    request.peer_address = "127.0.9.1";
    return admin::login_rank(request);
  };
  const struct {
    const char* what;
    std::function<std::string()> mark;
    bool known;
    int rank;
  } cases[] = {
      {"as set", signed_in, true, -1},
      {"after a wrong password sent with it",
       [&] {
         const std::string mark = signed_in();
         send("POST", "/login", "password=a+guess", mark);
         return mark;
       },
       true, 0},
      {"set after another mark sent a wrong password",
       [&] {
         send("POST", "/login", "password=a+guess", signed_in());
         return signed_in();
       },
       true, -1},
      {"set before the password was changed",
       [&] {
         const std::string mark = signed_in();
         admin::known_device::owner_password(admin::password::hash_password("owner pass"));
         return mark;
       },
       false, 0},
      {"set before a new password was stored and signed in with",
       [&] {
         const std::string mark = signed_in();
         put_config("owner_password_hash", admin::password::hash_password("new pass"));
         EXPECT_EQ(send("POST", "/login", "password=new+pass").header("Location"), "/dashboard");
         return mark;
       },
       false, 0},
  };
  for (const auto& c : cases) {
    put_config("owner_password_hash", admin::password::hash_password("owner pass"));
    const std::string mark = c.mark();
    ASSERT_FALSE(mark.empty()) << c.what;
    web::Request request;
    request.headers.emplace("Cookie", mark);
    EXPECT_EQ(admin::known_device::carried_by(request), c.known) << c.what;
    // A mark that guessed counts as none, and the address ranked from has no guesses.
    EXPECT_EQ(rank(mark), c.rank) << c.what;
  }
}

// A mark's wrong passwords, which anyone who copied it can add to, never rank its browser: one
// that guessed leaves its browser where its address puts it, and one that never guessed goes
// first from any address.
TEST_F(LoginTurns, AMarkThatGuessedRanksItsBrowserByItsAddressAlone) {
  const std::string leaked = known_mark(send("POST", "/login", "password=owner+pass"));
  for (int i = 0; i < 3; ++i) send("POST", "/login", "password=a+guess", leaked);
  const std::string kept = known_mark(send("POST", "/login", "password=owner+pass"));
  for (int i = 0; i < 2; ++i) admin::count_guess("127.0.9.12");
  const struct {
    const char* what;
    std::string mark;
    const char* from;
    int rank;
  } cases[] = {
      {"the leaked mark from an address without guesses", leaked, "127.0.9.11", 0},
      {"the leaked mark from an address with two guesses", leaked, "127.0.9.12", 2},
      {"no mark from an address with two guesses", "", "127.0.9.12", 2},
      {"a mark that never guessed from an address with two guesses", kept, "127.0.9.12", -1},
  };
  for (const auto& c : cases) {
    web::Request request;
    if (!c.mark.empty()) request.headers.emplace("Cookie", c.mark);
    request.peer_address = c.from;
    EXPECT_EQ(admin::login_rank(request), c.rank) << c.what;
  }
}

// A sign-in turned away `throttled` counts only for an address that has guessed already: the
// owner who tries again after one keeps its place.
TEST_F(LoginTurns, AThrottledAnswerCountsOnlyWhereAGuessIs) {
  admin::count_throttled("127.0.9.2");
  EXPECT_EQ(admin::guesses_lately("127.0.9.2"), 0u);
  admin::count_guess("127.0.9.3");
  admin::count_throttled("127.0.9.3");
  EXPECT_EQ(admin::guesses_lately("127.0.9.3"), 2u);
}

}  // namespace
