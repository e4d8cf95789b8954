// The session store on a pinned monotonic clock: a session lives 43200 s from its creation and
// is never renewed, a wall-clock step changes nothing, and the ways sessions end.
#include "admin/frame/sessions.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "common/base/clock.hpp"

namespace clk = taluvex::clock;
using taluvex::admin::SESSION_TTL_S;
using taluvex::admin::SessionStore;

namespace {

constexpr std::int64_t NS = 1'000'000'000;
constexpr std::int64_t T0 = 1000 * NS;

class Sessions : public ::testing::Test {
 protected:
  void SetUp() override {
    clk::pin_monotonic(T0);
    clk::pin(1779000000);
  }
  void TearDown() override {
    clk::unpin_monotonic();
    clk::unpin();
  }
  SessionStore store_;
};

}  // namespace

TEST_F(Sessions, IdsAreRandomUrlSafeAnd43Long) {
  std::set<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    const std::string sid = store_.create();
    EXPECT_EQ(sid.size(), taluvex::admin::SESSION_ID_LENGTH);
    EXPECT_EQ(sid.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << sid;
    ids.insert(sid);
  }
  EXPECT_EQ(ids.size(), 20u);
}

TEST_F(Sessions, LiveForTheirLifetimeOnTheMonotonicClockOnly) {
  const std::string sid = store_.create();
  clk::advance(-7200);  // the first time sync steps the wall clock back...
  clk::advance_monotonic(SESSION_TTL_S * NS / 2);
  EXPECT_TRUE(store_.validate(sid));
  clk::advance(86400);  // ...or forward: neither ends nor extends the session
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(store_.validate(sid));  // use does not renew it
  clk::pin_monotonic(T0 + SESSION_TTL_S * NS);
  EXPECT_TRUE(store_.validate(sid));  // its last moment still counts
  clk::advance_monotonic(1);
  EXPECT_FALSE(store_.validate(sid));
  EXPECT_EQ(store_.size(), 0u);  // the expired entry went when it was met
}

TEST_F(Sessions, NothingValidatesWithoutALiveId) {
  const std::string sid = store_.create();
  EXPECT_FALSE(store_.validate(std::nullopt));
  EXPECT_FALSE(store_.validate(""));
  EXPECT_FALSE(store_.validate("never-issued"));
  EXPECT_FALSE(store_.validate(sid.substr(0, 42)));
  EXPECT_FALSE(store_.destroy(std::nullopt));
  EXPECT_FALSE(store_.destroy(""));
  EXPECT_FALSE(store_.destroy("never-issued"));
  EXPECT_EQ(store_.size(), 1u);
  EXPECT_TRUE(store_.validate(sid));
}

// destroy says whether it ended a live session: not for one already ended or expired.
TEST_F(Sessions, EndByDestroyOneOrAllButOne) {
  const std::string a = store_.create();
  const std::string b = store_.create();
  const std::string c = store_.create();
  EXPECT_TRUE(store_.destroy(a));
  EXPECT_FALSE(store_.destroy(a));
  EXPECT_FALSE(store_.validate(a));
  EXPECT_TRUE(store_.validate(b));  // another browser's session stays
  store_.new_generation(c);
  EXPECT_FALSE(store_.validate(b));
  EXPECT_TRUE(store_.validate(c));
  EXPECT_EQ(store_.size(), 1u);
  const std::string d = store_.create();
  clk::pin_monotonic(T0 + SESSION_TTL_S * NS);
  EXPECT_TRUE(store_.destroy(d));  // its last moment still counts
  clk::advance_monotonic(1);
  EXPECT_FALSE(store_.destroy(c));
  EXPECT_EQ(store_.size(), 0u);
}

// A sign-in that verified against the hash before a change opens no session after it.
TEST_F(Sessions, ASignInOfAnEarlierGenerationOpensNoSession) {
  const std::uint64_t before = store_.generation();
  const std::string mine = store_.create();
  store_.new_generation(mine);
  EXPECT_EQ(store_.create_in(before), std::nullopt);
  EXPECT_EQ(store_.size(), 1u);
  const std::optional<std::string> now = store_.create_in(store_.generation());
  ASSERT_TRUE(now);
  EXPECT_TRUE(store_.validate(*now));
}

TEST_F(Sessions, ExpiredSessionsAreDroppedByGcAndBeforeACreate) {
  store_.create();
  clk::advance_monotonic(SESSION_TTL_S * NS / 2);
  const std::string younger = store_.create();
  const std::string youngest = store_.create();
  clk::advance_monotonic(SESSION_TTL_S * NS / 2 + 1);
  store_.gc();
  EXPECT_EQ(store_.size(), 2u);
  EXPECT_TRUE(store_.validate(younger));

  clk::advance_monotonic(SESSION_TTL_S * NS / 2);
  store_.create();
  EXPECT_EQ(store_.size(), 1u);  // both older ones had expired
  EXPECT_FALSE(store_.validate(youngest));
}
