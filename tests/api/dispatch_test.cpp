// Dispatch in-process: the command word's normalisation, the login gate, the fixed answers,
// both login forms with their edge cases, and the back-off per peer address.
#include <gtest/gtest.h>

#include <chrono>

#include "api/dispatch.hpp"
#include "api/login.hpp"
#include "api_support.hpp"
#include "common/base/log.hpp"
#include "common/config/settings_store.hpp"
#include "support.hpp"

namespace api = taluvex::api;
namespace ss = taluvex::settings_store;
using taluvex::api::testing::md5_response;
using taluvex::api::testing::unhex;
using taluvex::testing::LogCapture;
using namespace std::chrono_literals;

namespace {

using Reply = api::Reply;

const Reply DONE = {{"!done"}};
const Reply NOT_LOGGED_IN = {{"!trap", "=message=not logged in"}, {"!done"}};
// A wrong name, password or response, unreadable settings and a locked address all get this same
// answer, so a client cannot tell which it was.
const Reply CANNOT_LOG_IN = {{"!trap", "=message=cannot log in"}, {"!done"}};
using taluvex::api::testing::PASS;

// No socket is involved: each send hands dispatch one request together with state_, the state of a
// single connection, which carries the login, the last challenge and the quit and answer_late
// flags from one send to the next. The flags are requests to whoever owns the connection, so a
// test only reads them, and clears them by hand where it needs a new start.
class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    taluvex::log::setup(true);
    taluvex::testing::fresh_db();
    state_.vlan = 12;
  }

  Reply send(const std::string& command, const api::Attrs& attrs = {}) {
    return api::dispatch(state_, api::Request{command, attrs, {}, "", {}});
  }
  // The challenge just issued, as bytes.
  std::string challenge() {
    // A login without any words asks for a challenge. The answer is "=ret=" and 32 hex digits, so
    // the challenge is 16 bytes, and each call replaces the one before.
    const Reply r = send("/login");
    EXPECT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].size(), 2u);
    EXPECT_EQ(r[0][1].size(), 5u + 32u);
    return unhex(r[0][1].substr(5));
  }
  void log_in() { ASSERT_EQ(send("/login", {{"name", "taluvex"}, {"password", PASS}}), DONE); }

  api::ConnState state_;
  LogCapture log_;
};

}  // namespace

TEST_F(Dispatch, OnlyTheLoginPassesTheGate) {
  // Even leaving needs a login: "/quit" is refused like any other command and must not set the
  // quit flag. These refusals write no log line either.
  for (const char* command : {"/quit", "/cancel", "/system/resource/print", "/nonsense", ""}) {
    EXPECT_EQ(send(command), NOT_LOGGED_IN) << command;
  }
  EXPECT_FALSE(state_.quit);
  EXPECT_TRUE(log_.lines().empty());
  // Slashes at the end are dropped before the command is looked up. One sentence means a
  // challenge, as a refusal would have two.
  EXPECT_EQ(send("/login///").size(), 1u);  // a challenge
}

TEST_F(Dispatch, CommandsAfterLogin) {
  log_in();
  EXPECT_EQ(send("/ip/hotspot/user/print//"), DONE);
  EXPECT_EQ(send("/system/resource/print"),
            (Reply{{"!re", "=board-name=Taluvex SBC", "=version=1.6.16"}, {"!done"}}));
  EXPECT_EQ(send("/system/routerboard/print"), (Reply{{"!re", "=routerboard=false"}, {"!done"}}));
  // The scheduler keeps nothing: an add is answered with a fixed id, and print and remove with a
  // bare "!done".
  EXPECT_EQ(send("/system/scheduler/add"), (Reply{{"!done", "=ret=*0"}}));
  for (const char* command : {"/system/scheduler/print", "/system/scheduler/remove",
                              "/ip/hotspot/active/print", "/ip/hotspot/active/remove"}) {
    EXPECT_EQ(send(command), DONE) << command;
  }
  for (const char* command : {"/", "", "/IP/HOTSPOT/USER/PRINT", "/ip/hotspot/host/print/"}) {
    EXPECT_EQ(send(command), DONE) << command;
  }
  EXPECT_TRUE(log_.contains("api: unknown command '/' (vlan=12) -> empty !done"));
  EXPECT_TRUE(log_.contains("api: unknown command '' (vlan=12) -> empty !done"));
  // The log shows the command as it was sent, with the slash that the lookup drops.
  EXPECT_TRUE(
      log_.contains("api: unknown command '/ip/hotspot/host/print/' (vlan=12) -> empty !done"));
  EXPECT_FALSE(state_.quit);
  EXPECT_EQ(send("/cancel"), DONE);
  // The command is answered first and only marks the connection to be closed.
  EXPECT_TRUE(state_.quit);
}

TEST_F(Dispatch, ChallengeLogin) {
  // Two challenges in a row, to show that only the latest counts. The second also outlives the two
  // failed tries below: the good response at the end is computed from it without asking for
  // another.
  const std::string first = challenge();
  const std::string second = challenge();
  EXPECT_NE(first, second);
  // The second challenge replaced the first; an upper-case response fails too.
  for (const std::string& response :
       {md5_response(PASS, first), md5_response(PASS, second, true)}) {
    EXPECT_EQ(send("/login", {{"name", "taluvex"}, {"response", response}}), CANNOT_LOG_IN);
    EXPECT_TRUE(state_.answer_late);
    // Cleared here so that the next round proves its own refusal was marked late, and the success
    // afterwards that it was not.
    state_.answer_late = false;
  }
  // The response wins over the plain form: a wrong password beside it plays no part.
  EXPECT_EQ(
      send("/login",
           {{"name", "taluvex"}, {"password", "wrong"}, {"response", md5_response(PASS, second)}}),
      DONE);
  EXPECT_TRUE(state_.authed);
  EXPECT_FALSE(state_.answer_late);
  // The line of a successful login is left in the state, while that of a failed one is already in
  // the log.
  EXPECT_EQ(state_.login_line, "api: login ok [challenge] vlan=12 user=taluvex");
  EXPECT_TRUE(log_.contains("api: login FAILED [challenge] vlan=12 user=taluvex"));
}

TEST_F(Dispatch, ResponseWithoutChallengeUsesAnEmptyOne) {
  // The right password does not help: once a response is sent, it alone decides, even if no
  // challenge was ever issued.
  EXPECT_EQ(send("/login",
                 {{"name", "taluvex"}, {"password", PASS}, {"response", md5_response(PASS, "x")}}),
            CANNOT_LOG_IN);
  EXPECT_EQ(send("/login", {{"name", "taluvex"}, {"response", md5_response(PASS, "")}}), DONE);
}

TEST_F(Dispatch, PlainLogin) {
  EXPECT_EQ(send("/login", {{"name", "other"}, {"password", PASS}}), CANNOT_LOG_IN);
  EXPECT_EQ(send("/login", {{"password", PASS}}), CANNOT_LOG_IN);
  EXPECT_TRUE(log_.contains("api: login FAILED [plain] vlan=12 user="));
  log_in();
  EXPECT_EQ(state_.login_line, "api: login ok [plain] vlan=12 user=taluvex");
  // A failed login later leaves the connection logged in.
  EXPECT_EQ(send("/login", {{"name", "taluvex"}, {"password", "wrong"}}), CANNOT_LOG_IN);
  // Only the login flag is meant: the refusal itself is answered as before a login.
  EXPECT_TRUE(state_.authed);
}

TEST_F(Dispatch, EmptyPasswordAndEmptyUser) {
  ss::set_value("rosapi_pass", std::string(""));
  // A name alone already makes this a plain login; it is not taken as a request for a challenge.
  EXPECT_EQ(send("/login", {{"name", "taluvex"}}), DONE);
  state_.authed = false;
  ss::set_value("rosapi_user", std::string(""));
  ss::set_value("rosapi_pass", std::string("secret"));
  EXPECT_EQ(send("/login", {{"password", "secret"}}), DONE);
}

TEST_F(Dispatch, UnreadableSettingsLogNobodyIn) {
  // The password sent is the shipped default, so this also shows that settings which cannot be
  // read do not fall back to the defaults.
  taluvex::testing::exec_sql("DROP TABLE config");
  EXPECT_EQ(send("/login", {{"name", "taluvex"}, {"password", PASS}}), CANNOT_LOG_IN);
  EXPECT_FALSE(state_.authed);
}

// The first ten failures are answered normally and keep the connection. From then on even the
// right password is refused, and the connection is told to close. The count belongs to the peer
// address within the shared throttle, so a second connection from another address still logs in.
TEST_F(Dispatch, TenFailuresLockTheAddressOut) {
  api::LoginThrottle throttle;
  state_.throttle = &throttle;
  state_.peer = "10.0.12.3";
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(send("/login", {{"name", "taluvex"}, {"password", "guess"}}), CANNOT_LOG_IN);
    EXPECT_FALSE(state_.quit);
  }
  EXPECT_EQ(send("/login", {{"name", "taluvex"}, {"password", PASS}}), CANNOT_LOG_IN);
  EXPECT_FALSE(state_.authed);
  EXPECT_TRUE(state_.quit);
  EXPECT_TRUE(state_.answer_late);

  api::ConnState other;
  other.vlan = 12;
  other.peer = "10.0.12.2";
  other.throttle = &throttle;
  EXPECT_EQ(api::dispatch(other, {"/login", {{"name", "taluvex"}, {"password", PASS}}, {}, "", {}}),
            DONE);
}

TEST(LoginThrottle, FailuresAgeOutAndASuccessClears) {
  api::LoginThrottle throttle;
  // Times are passed in, so the test waits for nothing.
  const auto t0 = std::chrono::steady_clock::time_point{} + 24h;
  // Nine failures at minutes 0 to 8 do not lock; the tenth at minute 9 does. The window is ten
  // minutes, its end excluded: at minute 10 the first failure no longer counts and nine are left.
  for (int i = 0; i < 9; ++i) throttle.failed("a", t0 + i * 1min);
  EXPECT_FALSE(throttle.locked("a", t0 + 9min));
  throttle.failed("a", t0 + 9min);
  EXPECT_TRUE(throttle.locked("a", t0 + 9min));
  EXPECT_TRUE(throttle.locked("a", t0 + 10min - 1s));
  EXPECT_FALSE(throttle.locked("a", t0 + 10min));  // the first failure aged out
  EXPECT_EQ(throttle.tracked(t0 + 10min), 1u);
  // The newest failure, from minute 9, is exactly ten minutes old now, so the address leaves the
  // table and memory does not grow with every address ever seen.
  EXPECT_EQ(throttle.tracked(t0 + 19min), 0u);  // the table drops what is past the window

  for (int i = 0; i < 9; ++i) throttle.failed("b", t0);
  // Without the clearing, the failure after it would be the tenth and lock the address.
  throttle.succeeded("b");
  throttle.failed("b", t0);
  EXPECT_FALSE(throttle.locked("b", t0));
}
