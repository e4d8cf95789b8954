// The pinned wall clock and the monotonic clock.
#include "common/base/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

// The pinned clock keeps its fraction: .75 plus 0.5 makes 1.25, so the whole second moves on by
// one. A pin cut to whole seconds would still read 1700000000.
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

TEST(Clock, SleepOnAPinnedClockMovesItAndCallsTheHook) {
  namespace clock = taluvex::clock;
  clock::pin(1700000000);
  std::vector<double> slept;
  clock::on_pinned_sleep([&](double seconds) {
    slept.push_back(seconds);
    // Exact comparison works because quarters of a second have an exact binary form.
    EXPECT_EQ(clock::now(), 1700000000 + 0.25 * static_cast<double>(slept.size()))
        << "the clock has moved before the hook runs";
  });
  clock::pin_monotonic(5'000'000'000);
  for (int i = 0; i < 4; ++i) clock::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(slept, std::vector<double>(4, 0.25));
  EXPECT_EQ(clock::now_unix(), 1700000001);
  EXPECT_EQ(clock::monotonic_ns(), 6'000'000'000) << "the sleep passed on both pinned clocks";
  clock::unpin_monotonic();
  // The hook refers to the local vector, so it must be cleared before the test returns.
  clock::on_pinned_sleep({});
  clock::unpin();
  clock::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(slept.size(), 4u) << "an unpinned sleep waits and calls no hook";
}
