// The arithmetic of adding time to a voucher, at a fixed now.
#include "admin/sales/vouchers_extend.hpp"

#include <gtest/gtest.h>

namespace {

namespace vp = taluvex::admin::vouchers;

constexpr std::int64_t T = 1'700'000'000;  // the first use
// Deadlines and now count in seconds, while totals, use and validity are plain minutes, so only
// the former are scaled by this.
constexpr std::int64_t MIN = 60;

// First case: 60 + 60 - 50 used leaves 70 minutes; now + 70 is T + 186 min 40 s, past the grown
// deadline of T + 180 min, so it wins, and validity rounds up to 187. In the last case remaining
// time counts as 0, not -130.
TEST(VoucherExtend, MovesTheDeadlineNeverBeforeTheRemainingMinutes) {
  const struct Case {
    const char* what;
    vp::ExtendRow row;
    std::int64_t minutes, validity, price, now;
    vp::Extended expected;
  } cases[] = {
      {"the remaining minutes outlast the grown deadline: now + remaining, validity from first use",
       {60, 50, 120, T, T + 120 * MIN, 10}, 60, 60, 0, T + 116 * MIN + 40,
       {120, 187, T + 186 * MIN + 40, 10}},
      {"exactly equal: nothing re-derived",
       {60, 50, 120, T, T + 120 * MIN, 10}, 60, 60, 5, T + 110 * MIN,
       {120, 180, T + 180 * MIN, 15}},
      {"far enough ahead: the validity added, as given",
       {60, 0, 120, T, T + 120 * MIN, 0}, 30, 45, 0, T + MIN,
       {90, 165, T + 165 * MIN, 0}},
      {"never connected: the deadline to first connect stays",
       {60, 0, 120, std::nullopt, T + 7 * 1440 * MIN, 3}, 30, 30, 2, T,
       {90, 150, T + 7 * 1440 * MIN, 5}},
      {"used beyond the new total, deadline passed: moved to now",
       {60, 200, 120, T, T + 10 * MIN, 0}, 10, 1, 0, T + 20 * MIN,
       {70, 20, T + 20 * MIN, 0}},
  };
  for (const Case& c : cases) {
    // EXPECT rather than ASSERT lets the later cases run after a mismatch.
    EXPECT_EQ(vp::extend(c.row, c.minutes, c.validity, c.price, c.now), c.expected) << c.what;
  }
}

}  // namespace
