// The admin's door as a program over HTTP from the LAN: a password change raced by sign-ins
// of the old password, the back-off counting guesses only, and form text that could forge a
// line of the admin's log.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "admin/frame/password.hpp"
#include "common/base/db.hpp"
#include "program.hpp"

namespace taluvex::admin::testing {
namespace {

using taluvex::testing::config_rows;
using taluvex::testing::exec_sql;
using taluvex::testing::put_config;
using taluvex::testing::write_file;

constexpr const char* OLD_FORM = "password=old+pass+1";
constexpr const char* SAME_SITE = "Origin: http://10.0.10.1:8080\r\n";

class AuthProgram : public AdminProgram {
 protected:
  void SetUp() override {
    AdminProgram::SetUp();
    set_up_box(password::hash_password("old pass 1"));
  }
};

// Eight devices sign in with the old password again and again, on either sign-in form, while
// the owner changes it: afterwards no session they got is valid, whether its sign-in began
// before the change, during it or after; the owner's own session stays.
TEST_F(AuthProgram, AChangeEndsEverySessionOfTheOldPasswordAlsoOfSignInsInFlight) {
  const struct Case {
    const char* sign_in;
    const char* signed_in;
    const char* refused;
    int first_device;
  } cases[] = {
      {"/login", "/dashboard", "/login?error=invalid", 60},
      {"/wizard/welcome/login", "/wizard/hostname", "/wizard/welcome?error=invalid", 70},
  };
  for (const Case& c : cases) {
    for (int i = c.first_device; i < c.first_device + 8; ++i) {
      command::run({"ip", "-n", "lan", "addr", "add", "10.0.10." + std::to_string(i) + "/24",
                    "dev", "lan0"});
    }
  }
  start();
  for (const Case& c : cases) {
    put_config("owner_password_hash", password::hash_password("old pass 1"));
    const std::string mine = sign_in(OLD_FORM);
    ASSERT_FALSE(mine.empty()) << c.sign_in;

    std::atomic<bool> changed{false};
    std::mutex got_mutex;
    std::vector<std::string> got;
    std::atomic<int> before_change{0};
    std::vector<std::thread> signing_in;
    for (int i = c.first_device; i < c.first_device + 8; ++i) {
      signing_in.emplace_back([&, device = "10.0.10." + std::to_string(i)] {
        // Until two sign-ins of this device have begun after the change answered.
        for (int after = 0; after < 2;) {
          const bool late = changed;
          const std::string cookie = ask(post(c.sign_in, OLD_FORM), device).session_cookie();
          if (!cookie.empty()) {
            const std::lock_guard lock(got_mutex);
            got.push_back(cookie);
          }
          if (late) ++after;
          if (!late && !cookie.empty()) ++before_change;
        }
      });
    }
    const bool raced = eventually([&] { return before_change >= 8; });
    const Answer change = ask(post(
        "/wizard/welcome/change",
        std::string("current_") + OLD_FORM + "&password=new-pass-2&password_confirm=new-pass-2",
        with_cookie(mine)));
    changed = true;
    for (std::thread& t : signing_in) t.join();
    ASSERT_TRUE(raced) << c.sign_in << ": the devices never signed in before the change";
    ASSERT_EQ(change.location(), "/wizard/hostname") << change.head;

    std::size_t still_valid = 0;
    for (const std::string& cookie : got) {
      still_valid += ask(get("/about", with_cookie(cookie))).status == 200 ? 1 : 0;
    }
    EXPECT_EQ(still_valid, 0u) << c.sign_in << ": of " << got.size()
                               << " sessions of the old password";
    EXPECT_EQ(ask(get("/about", with_cookie(mine))).status, 200) << c.sign_in;
    EXPECT_EQ(ask(post(c.sign_in, OLD_FORM), OTHER_CLIENT).location(), c.refused);
    EXPECT_EQ(ask(post(c.sign_in, "password=new-pass-2"), OTHER_CLIENT).location(), c.signed_in);
  }
}

// An attempt that ends before a derivation (the database unreadable, no password stored) is
// no guess: many of them in a row leave the address free to sign in, on both sign-in forms.
TEST_F(AuthProgram, AnswersWithoutAGuessTakeTheirCountBack) {
  const std::string stored = config_rows()["owner_password_hash"];
  start();
  const std::string path = db::DB_PATH;
  const auto unreadable = [&] {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      if (std::filesystem::exists(path + suffix))
        std::filesystem::rename(path + suffix, path + suffix + ".kept");
    }
    write_file(path, std::string(4096, 'x'));
  };
  const auto readable = [&] {
    std::filesystem::remove(path);
    for (const char* suffix : {"", "-wal", "-shm"}) {
      if (std::filesystem::exists(path + suffix + ".kept"))
        std::filesystem::rename(path + suffix + ".kept", path + suffix);
    }
  };
  const auto unset = [] { exec_sql("UPDATE config SET value = '' WHERE key = 'owner_password_hash'"); };
  const auto set = [&] { put_config("owner_password_hash", stored); };
  const struct Case {
    const char* target;
    const char* error;
    std::function<void()> fault;
    std::function<void()> mend;
    const char* signed_in;
  } cases[] = {
      {"/login", "/login?error=server", unreadable, readable, "/dashboard"},
      {"/login", "/login?error=unset", unset, set, "/dashboard"},
      {"/wizard/welcome/login", "/wizard/welcome?error=server", unreadable, readable,
       "/wizard/hostname"},
      {"/wizard/welcome/login", "/wizard/welcome?error=unset", unset, set, "/wizard/hostname"},
  };
  for (const Case& c : cases) {
    c.fault();
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(ask(post(c.target, OLD_FORM)).location(), c.error) << c.target << " " << i;
    }
    c.mend();
    EXPECT_EQ(ask(post(c.target, OLD_FORM)).location(), c.signed_in) << c.error;
  }
}

// A router-API user name with a control character is refused and nothing is stored; a rate
// name with a line break is logged with it escaped, on the line of its own record.
TEST_F(AuthProgram, FormTextCannotForgeALogLine) {
  put_config("device_role", "vendo");
  start();
  const std::string cookie = sign_in(OLD_FORM);
  const auto send = [&](const std::string& target, const std::string& form) {
    return ask(post(target, form, std::string(SAME_SITE) + with_cookie(cookie)));
  };
  const std::string before = config_rows()["rosapi_user"];
  for (const char* user : {"bob%0A2026-01-01+00%3A00%3A00%2C000+INFO+forged", "bob%0Dx", "bob%09x",
                           "bob%1B%5B2J", "bob%7F", "bob%C2%85x", "bob%C2%9Bx"}) {
    EXPECT_EQ(send("/network/api-credentials", std::string("api_user=") + user + "&api_pass=pw")
                  .location(),
              "/network?error=api_creds_invalid")
        << user;
  }
  EXPECT_EQ(config_rows()["rosapi_user"], before);
  EXPECT_EQ(send("/network/api-credentials", "api_user=bob%5Cx&api_pass=pw").location(),
            "/network?flash=api_creds_saved");

  EXPECT_EQ(send("/rates/add",
                 "coins=7&minutes=70&validity_minutes=0&name=P7%0A2026-01-01+00%3A00%3A00%2C000+"
                 "INFO+forged")
                .location(),
            "/rates?flash=added");
  ASSERT_TRUE(eventually([&] { return admin_->output().find("(P7\\n2026") != std::string::npos; }))
      << admin_->output();
  EXPECT_EQ(admin_->output().find("\n2026-01-01 00:00:00,000 INFO forged"), std::string::npos);
  EXPECT_NE(admin_->output().find("API credentials updated (user=bob\\\\x)"), std::string::npos);
}

}  // namespace
}  // namespace taluvex::admin::testing
