// The login back-off with the limits its user gives: failures age out of the window, a
// success clears them, the lock is reported once, and a full table drops its stalest address.
#include "common/base/login_throttle.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

using namespace std::chrono_literals;
using taluvex::login_throttle::Limits;
using taluvex::login_throttle::LoginThrottle;

namespace {

const auto T0 = LoginThrottle::Clock::time_point{} + 24h;

}  // namespace

TEST(LoginThrottle, LocksAtTheLimitUntilTheFailuresAgeOut) {
  LoginThrottle throttle(Limits{5, 15min, 16});
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(throttle.failed("10.0.10.50", T0 + i * 1min));
  EXPECT_FALSE(throttle.locked("10.0.10.50", T0 + 4min));
  EXPECT_TRUE(throttle.failed("10.0.10.50", T0 + 4min));  // the failure that locks, once
  EXPECT_TRUE(throttle.locked("10.0.10.50", T0 + 4min));
  EXPECT_FALSE(throttle.locked("10.0.10.51", T0 + 4min));  // another address is not held
  EXPECT_TRUE(throttle.locked("10.0.10.50", T0 + 15min - 1s));
  EXPECT_FALSE(throttle.locked("10.0.10.50", T0 + 15min));  // the first failure aged out
  EXPECT_TRUE(throttle.failed("10.0.10.50", T0 + 15min));   // a new lock, reported again

  throttle.succeeded("10.0.10.50");
  EXPECT_FALSE(throttle.locked("10.0.10.50", T0 + 15min));
  EXPECT_EQ(throttle.tracked(T0 + 15min), 0u);
}

TEST(LoginThrottle, AFullTableDropsTheAddressThatFailedLongestAgo) {
  LoginThrottle throttle(Limits{2, 15min, 3});
  throttle.failed("a", T0 + 2min);
  throttle.failed("b", T0);  // failed longest ago, though not first in the table
  throttle.failed("c", T0 + 1min);
  throttle.failed("a", T0 + 3min);
  EXPECT_TRUE(throttle.locked("a", T0 + 3min));
  throttle.failed("d", T0 + 4min);
  EXPECT_EQ(throttle.tracked(T0 + 4min), 3u);
  throttle.failed("b", T0 + 5min);  // counts from one again: its earlier failure was dropped
  EXPECT_FALSE(throttle.locked("b", T0 + 5min));
  EXPECT_TRUE(throttle.locked("a", T0 + 5min));  // a locked address outlives the churn
}

// An attempt that made no guess takes back its own failure, and only its own.
TEST(LoginThrottle, AWithdrawnFailureNoLongerCounts) {
  LoginThrottle throttle(Limits{2, 15min, 16});
  throttle.failed("10.0.10.50", T0);
  throttle.failed("10.0.10.50", T0 + 1min);
  EXPECT_TRUE(throttle.locked("10.0.10.50", T0 + 1min));
  throttle.withdraw("10.0.10.50", T0 + 1min);
  EXPECT_FALSE(throttle.locked("10.0.10.50", T0 + 1min));
  throttle.withdraw("10.0.10.50", T0 + 1min);  // nothing counted then any more
  throttle.withdraw("10.0.10.51", T0);         // nor ever for this address
  EXPECT_EQ(throttle.tracked(T0 + 1min), 1u);
  throttle.withdraw("10.0.10.50", T0);
  EXPECT_EQ(throttle.tracked(T0 + 1min), 0u);
}
