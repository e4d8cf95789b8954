// The limiter of the socket's warnings: at most one line a second, the held-back ones
// counted and reported with the next line, or on their own once the second is over.
#include <gtest/gtest.h>

#include <optional>

#include "coin/line_limiter.hpp"

using taluvex::coin::LineLimiter;
using namespace std::chrono_literals;

TEST(LineLimiter, OneLineASecondWithTheCountHeldBack) {
  const LineLimiter::TimePoint t0{};
  struct Step {
    std::chrono::milliseconds at;
    std::optional<std::size_t> admitted;  // none: held back
  };
  const Step steps[] = {
      {0ms, 0},           {1ms, std::nullopt}, {500ms, std::nullopt}, {999ms, std::nullopt},
      {1000ms, 3},        {1001ms, std::nullopt}, {5000ms, 1},        {5999ms, std::nullopt},
  };
  LineLimiter limiter(1s);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at.count());
    EXPECT_EQ(limiter.admit(t0 + s.at), s.admitted);
  }
  // The one held back at 5999 ms is reported on its own when its second is over.
  EXPECT_EQ(limiter.flush_due(), t0 + 6000ms);
  EXPECT_EQ(limiter.flush(t0 + 5999ms), 0u);
  EXPECT_EQ(limiter.flush(t0 + 6000ms), 1u);
  EXPECT_EQ(limiter.flush_due(), std::nullopt);
  EXPECT_EQ(limiter.flush(t0 + 9000ms), 0u);
  // The flushed line counts as written: the next failure within the second waits.
  EXPECT_EQ(limiter.admit(t0 + 6500ms), std::nullopt);
  EXPECT_EQ(limiter.admit(t0 + 7000ms), 1u);
}
