// The pinned wall clock and the monotonic clock.
#include "common/base/clock.hpp"

#include <gtest/gtest.h>

TEST(Clock, PinnedWallClockMovesOnlyWhenTold) {
  taluvex::clock::pin(1700000000.75);
  EXPECT_EQ(taluvex::clock::now_unix(), 1700000000);
  taluvex::clock::advance(0.5);
  EXPECT_EQ(taluvex::clock::now_unix(), 1700000001);
  const auto mono = taluvex::clock::monotonic_ns();
  EXPECT_GE(taluvex::clock::monotonic_ns(), mono);
  taluvex::clock::unpin();
  EXPECT_GT(taluvex::clock::now_unix(), 1700000001);
}
