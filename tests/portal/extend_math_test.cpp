// The arithmetic of an extension with coins, on the worked examples and the edges around the
// validity floor; times in seconds after the voucher's creation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "portal/extend_math.hpp"

namespace extend = taluvex::portal::extend;
using taluvex::voucher::RateCombo;

namespace {

// The third and fourth members stay empty and zero in every combo here; the tests vary only
// minutes, validity, forfeited coins and summary.
RateCombo combo(std::int64_t minutes, std::int64_t validity, std::int64_t forfeited = 0,
                std::string summary = "") {
  return RateCombo{minutes, validity, {}, 0, forfeited, std::move(summary)};
}

}  // namespace

// The new deadline is the later of two times: the old expiry plus the added validity, and now plus
// all remaining minutes, so paid time is not cut off by validity. In "no floor", 6000 + 18 * 60 =
// 7080 beats 2000 + 15 * 60 = 2900, which becomes the effective end.
TEST(ExtendTotals, WorkedExamplesAndTheFloor) {
  struct Case {
    const char* name;
    extend::VoucherTotals row;
    std::int64_t coins, added_minutes, added_validity, now;
    extend::Extension want;
  };
  // When the floor wins, validity is recounted from creation and rounded up: with creation at 7
  // and a deadline of 1500, 1493 / 60 gives 25 minutes. A null paid_pesos counts as 0, and 50
  // minutes used of 40 leaves 0 remaining, not -10.
  const Case cases[] = {
      {"no floor",
       {30, 20, 90, 0, 6000, 5, 5},
       1,
       5,
       18,
       2000,
       {5, 18, 35, 108, 7080, 15, 6, 6, 2900}},
      {"floor moves the deadline",
       {90, 10, 90, 0, 5400, std::nullopt, 0},
       1,
       5,
       18,
       5000,
       {5, 18, 95, 169, 10100, 85, 1, 1, 10100}},
      {"floor rounds the validity up",
       {10, 0, 10, 7, 607, 3, 3},
       1,
       5,
       0,
       600,
       {5, 0, 15, 25, 1500, 15, 4, 4, 1500}},
      {"exactly at the floor keeps it",
       {10, 0, 10, 0, 600, 0, 0},
       1,
       5,
       5,
       0,
       {5, 5, 15, 15, 900, 15, 1, 1, 900}},
      {"minutes overused",
       {30, 50, 60, 0, 3600, 1, 1},
       2,
       10,
       36,
       100,
       {10, 36, 40, 96, 5760, 0, 3, 3, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const extend::Extension got =
        extend::extend_totals(c.row, c.coins, combo(c.added_minutes, c.added_validity), c.now);
    EXPECT_EQ(got.added_minutes, c.want.added_minutes);
    EXPECT_EQ(got.added_validity_minutes, c.want.added_validity_minutes);
    EXPECT_EQ(got.new_minutes_total, c.want.new_minutes_total);
    EXPECT_EQ(got.new_validity_minutes, c.want.new_validity_minutes);
    EXPECT_EQ(got.new_expires_at, c.want.new_expires_at);
    EXPECT_EQ(got.new_minutes_remaining, c.want.new_minutes_remaining);
    EXPECT_EQ(got.new_paid_pesos, c.want.new_paid_pesos);
    EXPECT_EQ(got.new_paid_coins, c.want.new_paid_coins);
    EXPECT_EQ(got.effective_ends_at, c.want.effective_ends_at);
  }
}

TEST(ExtendTotals, AnswerCountsEveryCoinAndNamesTheSummary) {
  // The 2 forfeited coins are already among the 7, so both paid counters go from 5 to 12, not 14.
  const extend::Extension ext =
      extend::extend_totals({60, 0, 60, 0, 3600, 5, 5}, 7, combo(30, 90, 2, "1x 5-coin"), 0);
  EXPECT_EQ(ext.new_paid_pesos, 12);
  EXPECT_EQ(ext.new_paid_coins, 12);
  const auto answer =
      extend::done_answer_voucher("AB12CD34", 7, ext, combo(30, 90, 2, "1x 5-coin"), 30);
  // Comparing the dumped text pins key order and number format as well as the values.
  EXPECT_EQ(answer.dump(),
            R"({"code":"AB12CD34","coins_used":7,"added_minutes":30,)"
            R"("added_validity_minutes":90,"new_minutes_total":90,"new_minutes_remaining":90,)"
            R"("new_validity_minutes":150,"new_expires_at":9000,)"
            R"("new_effective_ends_at_unix":5400,"new_timeout_seconds":30,)"
            R"("summary":"1x 5-coin"})");
  // An empty summary falls back to the added minutes.
  EXPECT_EQ(extend::done_answer_voucher("X", 1, ext, combo(30, 90), 0)["summary"], "+30 min");
}
