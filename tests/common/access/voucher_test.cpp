// Coins into minutes, and voucher codes.
#include "common/access/voucher.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <unordered_set>

#include "common/base/db.hpp"
#include "common/config/schema.hpp"
#include "support.hpp"

namespace v = taluvex::voucher;
using v::Rate;
using v::RateCombo;
using v::RateUse;

namespace {

// The worth per coin rises with the price, 5 minutes for P1, 6 for P5 and 9 for P10, so the solver
// should prefer the dearer rates whenever they fit. P1 alone spells out the last two fields,
// active and locked; the others take their defaults, true and false.
const Rate P1{1, 5, 18, "P1", true, true};
const Rate P5{5, 30, 90, "P5"};
const Rate P10{10, 90, 360, "P10"};
const std::vector<Rate> PART_RATES{P1, P5, P10};

// Every seeded rate is made active, and the table's order is kept because order decides ties
// between rates of equal worth.
std::vector<Rate> seeded_rates() {
  std::vector<Rate> out;
  for (const auto& s : taluvex::schema::DEFAULT_RATES) {
    out.push_back(Rate{s.coins, s.minutes, s.validity_minutes, s.name, true, s.locked != 0});
  }
  return out;
}

// An independent statement of the solver: best(c) is the larger of best(c - 1) (the coin is
// forfeited) and best(c - k) + m over the usable rates taken in input order, where a rate
// replaces the running best only when strictly better. Evaluated top-down with memoisation.
class Reference {
 public:
  // Input order must survive the filter: it breaks ties, and step() answers with indexes into
  // usable_. Rates worth zero or negative minutes stay in, since they can never be strictly better
  // than forfeiting a coin.
  Reference(std::int64_t coins, const std::vector<Rate>& rates) : coins_(coins) {
    for (const Rate& r : rates) {
      if (r.active && r.coins > 0) usable_.push_back(r);
    }
  }

  RateCombo combo() {
    // The two empty results differ in what is forfeited: without coins nothing is, without a
    // usable rate the whole amount is, even above the cap.
    if (coins_ <= 0) return RateCombo{0, 0, {}, 0, 0, "(none)"};
    if (usable_.empty()) return RateCombo{0, 0, {}, 0, coins_, "(none)"};
    // Coins above 50 drop out here, so they appear in neither the used nor the forfeited count.
    const std::int64_t n = std::min<std::int64_t>(coins_, 50);
    std::vector<RateUse> uses;
    std::int64_t c = n;
    while (c > 0) {
      // Walks back from n through the choices step() recorded. With P5 and P10 only, 7 coins go 7,
      // 6, 5 as forfeits, then P5 is taken and the walk ends at 0, leaving 2 coins forfeited.
      const int pick = step(c).second;
      if (pick < 0) {
        c -= 1;
        continue;
      }
      add_use(uses, usable_[pick]);
      c -= usable_[pick].coins;
    }
    std::int64_t used = 0, validity = 0;
    for (const RateUse& u : uses) {
      used += u.count * u.rate.coins;
      validity += u.count * u.rate.validity_minutes;
    }
    const std::int64_t minutes = step(n).first;
    // Paid minutes must not outlast the validity: one coin at 60 minutes with validity 5 gives a
    // validity of 60.
    validity = std::max(validity, minutes);
    return RateCombo{minutes, validity, uses, used, n - used, summary(uses)};
  }

 private:
  // (best minutes for c coins, index into usable_ of the last use or -1)
  std::pair<std::int64_t, int> step(std::int64_t c) {
    if (c == 0) return {0, -1};
    // Without the memo each count would be solved again along every path that reaches it, and the
    // recursion would grow exponentially.
    if (auto it = memo_.find(c); it != memo_.end()) return it->second;
    // Starting from one coin fewer keeps the best from ever falling as coins are added. For 10
    // coins at the worked rates the start is 50 minutes, then P1 offers 55, P5 60 and P10 90, so
    // P10 is recorded.
    std::pair<std::int64_t, int> best{step(c - 1).first, -1};
    for (int i = 0; i < static_cast<int>(usable_.size()); ++i) {
      if (usable_[i].coins > c) continue;
      const std::int64_t with = step(c - usable_[i].coins).first + usable_[i].minutes;
      if (with > best.first) best = {with, i};
    }
    return memo_[c] = best;
  }

  // Equal rates are merged by value, and a new one goes to the end, so the list keeps the order in
  // which the walk back first met each rate.
  static void add_use(std::vector<RateUse>& uses, const Rate& r) {
    for (RateUse& u : uses) {
      if (u.rate == r) {
        ++u.count;
        return;
      }
    }
    uses.push_back(RateUse{r, 1});
  }

  static std::string summary(const std::vector<RateUse>& uses) {
    if (uses.empty()) return "(none)";
    std::multimap<std::int64_t, RateUse, std::greater<>> by_coins;  // equal keys keep order
    for (const RateUse& u : uses) by_coins.emplace(u.rate.coins, u);
    std::ostringstream out;
    const char* sep = "";
    for (const auto& [coins, u] : by_coins) {
      // The label comes from the coin price and not from the rate's name, so an unnamed one-coin
      // rate still reads "P1". The count is shown only above one.
      out << sep << (u.count > 1 ? std::to_string(u.count) + "x" : "") << "P" << coins;
      sep = " + ";
    }
    return out.str();
  }

  std::int64_t coins_;
  std::vector<Rate> usable_;
  // Keyed by coin count alone, which holds because usable_ does not change after construction.
  std::map<std::int64_t, std::pair<std::int64_t, int>> memo_;
};

}  // namespace

TEST(Solver, MatchesTheReferenceForEveryCoinCount) {
  const std::vector<std::pair<const char*, std::vector<Rate>>> tables{
      {"worked rates", PART_RATES},
      {"seeded rates, every coin worth the same", seeded_rates()},
      {"reversed worked rates", {P10, P5, P1}},
      {"no one-coin rate; unusable rates offering more",
       {Rate{1, 1000, 1000, "off", false}, P5, Rate{0, 500, 0}, Rate{-3, 500, 0}, P10}},
      {"ties, zero and negative minutes, zero validity",
       {Rate{2, 10, 30}, Rate{1, 5, 15}, Rate{3, 16, 0}, Rate{7, 40, 20}, Rate{4, 0, 99},
        Rate{6, -5, 10}}},
      {"duplicates and a rate dearer than the cap", {P5, P5, Rate{51, 9999, 9999}, Rate{3, 17, 5}}},
      {"nothing usable", {Rate{1, 5, 18, "", false}, Rate{0, 10, 10}}},
      {"no rates", {}},
  };
  for (const auto& [label, rates] : tables) {
    // Running to 60 crosses the cap of 50, so the counts on both sides of it are compared.
    for (std::int64_t coins = 0; coins <= 60; ++coins) {
      const RateCombo got = v::find_optimal_combo(coins, rates);
      EXPECT_EQ(got, Reference(coins, rates).combo()) << label << ", " << coins << " coins";
      // Zero coins are left out because the two functions then differ in their summary: empty for
      // an extension, "(none)" for a purchase.
      if (coins > 0) {
        EXPECT_EQ(v::compute_extend(coins, rates), got) << label << ", " << coins << " coins";
      }
    }
  }
}

TEST(Solver, WorkedExamples) {
  struct Case {
    std::vector<Rate> rates;
    std::int64_t coins;
    std::int64_t minutes;
    std::int64_t validity;
    std::int64_t forfeited;
    const char* summary;
  };
  // With no one-coin rate, leftover coins cannot be spent: 12 coins buy P10 and forfeit 2.
  const std::vector<Rate> no_p1{P5, P10};
  const Case cases[] = {
      {PART_RATES, 0, 0, 0, 0, "(none)"},
      {PART_RATES, 1, 5, 18, 0, "P1"},
      {PART_RATES, 2, 10, 36, 0, "2xP1"},
      {PART_RATES, 3, 15, 54, 0, "3xP1"},
      {PART_RATES, 5, 30, 90, 0, "P5"},
      {PART_RATES, 6, 35, 108, 0, "P5 + P1"},
      {PART_RATES, 7, 40, 126, 0, "P5 + 2xP1"},
      {PART_RATES, 10, 90, 360, 0, "P10"},
      {PART_RATES, 12, 100, 396, 0, "P10 + 2xP1"},
      {PART_RATES, 15, 120, 450, 0, "P10 + P5"},
      {PART_RATES, 20, 180, 720, 0, "2xP10"},
      {PART_RATES, 50, 450, 1800, 0, "5xP10"},
      {no_p1, 1, 0, 0, 1, "(none)"},
      {no_p1, 3, 0, 0, 3, "(none)"},
      {no_p1, 5, 30, 90, 0, "P5"},
      {no_p1, 7, 30, 90, 2, "P5"},
      {no_p1, 11, 90, 360, 1, "P10"},
      {no_p1, 12, 90, 360, 2, "P10"},
      // Validity below the paid minutes is raised to them.
      {{Rate{1, 60, 5}}, 1, 60, 60, 0, "P1"},
      // Equal value: the rate met first wins. A validity of 0 lasts as long as the minutes.
      {{Rate{1, 5, 0}, Rate{2, 10, 0}}, 2, 10, 10, 0, "2xP1"},
      {{Rate{2, 10, 0}, Rate{1, 5, 0}}, 2, 10, 10, 0, "P2"},
      // Coins beyond the cap count as neither used nor forfeited.
      {PART_RATES, 60, 450, 1800, 0, "5xP10"},
      {no_p1, 54, 450, 1800, 0, "5xP10"},
      {{Rate{3, 10, 10}}, 60, 160, 160, 2, "16xP3"},
      // Without a usable rate every coin given is forfeited, cap or not.
      {{Rate{1, 5, 18, "", false}}, 60, 0, 0, 60, "(none)"},
  };
  for (const Case& c : cases) {
    const RateCombo got = v::find_optimal_combo(c.coins, c.rates);
    SCOPED_TRACE(std::to_string(c.coins) + " coins, expecting " + c.summary);
    EXPECT_EQ(got.total_minutes, c.minutes);
    EXPECT_EQ(got.total_validity_minutes, c.validity);
    EXPECT_EQ(got.coins_forfeited, c.forfeited);
    EXPECT_EQ(got.summary, c.summary);
    // The sum is checked only when something was bought. With no usable rate all 60 coins are
    // forfeited, which is more than the capped 50.
    if (got.coins_used > 0) {
      EXPECT_EQ(got.coins_used + got.coins_forfeited, std::min<std::int64_t>(c.coins, 50));
    }
  }
}

TEST(Solver, UsesKeepWalkBackOrderWhileTheSummaryIsSorted) {
  const RateCombo got = v::find_optimal_combo(12, PART_RATES);
  // At 12 coins, P1 on top of 11 coins and P10 on top of 2 both reach 100 minutes, and P1 comes
  // first in the input. The same tie at 11 takes P1 again, and P10 is left for the last 10.
  EXPECT_EQ(got.rates_used, (std::vector<RateUse>{{P1, 2}, {P10, 1}}));
  EXPECT_EQ(got.summary, "P10 + 2xP1");
  EXPECT_EQ(got.coins_used, 12);
}

TEST(Solver, ExtensionIsWorthAFreshPurchase) {
  const std::vector<Rate> rates{Rate{1, 10, 30, "", true, true}, Rate{5, 120, 360},
                                Rate{10, 300, 900}};
  const RateCombo ext = v::compute_extend(7, rates);
  // P5 gives 120 minutes and two single coins 10 each, 140 in all; the validity is 360 + 2 * 30 =
  // 420.
  EXPECT_EQ(ext.total_minutes, 140);
  EXPECT_EQ(ext.total_validity_minutes, 420);
  EXPECT_EQ(ext.summary, "P5 + 2xP1");
  for (const std::int64_t none : {0, -4}) {
    EXPECT_EQ(v::compute_extend(none, rates), (RateCombo{0, 0, {}, 0, 0, ""}));
    EXPECT_EQ(v::find_optimal_combo(none, rates).summary, "(none)");
  }
}

// Rates are the operator's rows: sums past the int64 range stop at its limit instead of
// wrapping into a negative total (the sanitizer build aborts on a wrap).
TEST(Solver, HugeRatesSaturate) {
  constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  const std::vector<Rate> rates{Rate{1, MAX, MAX}};
  const RateCombo got = v::find_optimal_combo(3, rates);
  EXPECT_EQ(got.total_minutes, MAX);
  EXPECT_EQ(got.total_validity_minutes, MAX);
  // Only the sum is fixed: once the total sits at the limit another use adds nothing, so how many
  // coins count as used is left open.
  EXPECT_EQ(got.coins_used + got.coins_forfeited, 3);
  // Two uses of MAX / 2 + 1 come to exactly one more than MAX, the smallest overflow.
  EXPECT_EQ(v::find_optimal_combo(50, std::vector<Rate>{Rate{2, MAX / 2 + 1, 1}}).total_minutes,
            MAX);
}

TEST(Records, DefaultsEqualityAndHashing) {
  EXPECT_EQ((Rate{1, 5, 18}), (Rate{1, 5, 18, "", true, false}));
  // The locked flag takes part in equality, so two rates that differ in nothing else are different
  // records.
  EXPECT_NE((Rate{1, 5, 18}), (Rate{1, 5, 18, "", true, true}));
  // The third rate is P1 spelled out again; it must hash and compare equal to P1 for the set to
  // hold two.
  std::unordered_set<Rate> rates{P1, P5, Rate{1, 5, 18, "P1", true, true}};
  EXPECT_EQ(rates.size(), 2u);
  std::unordered_set<RateCombo> combos{v::find_optimal_combo(12, PART_RATES),
                                       v::find_optimal_combo(12, PART_RATES),
                                       v::find_optimal_combo(11, PART_RATES)};
  EXPECT_EQ(combos.size(), 2u);
}

TEST(Codes, RandomCodesUseTheWholeAlphabetEvenly) {
  std::set<std::string> codes;
  std::map<char, int> seen;
  // The 1000 expected per symbol below is this count times the code length, divided by the
  // alphabet size. Recompute it and the tolerance when any of them changes.
  const int draws = 4000;
  for (int i = 0; i < draws; ++i) {
    const std::string code = v::generate_random_code();
    ASSERT_EQ(code.size(), v::VOUCHER_CODE_LENGTH);
    for (const char ch : code) {
      ASSERT_NE(v::TALUVEX_ALPHABET.find(ch), std::string_view::npos) << code;
      ASSERT_EQ(v::AMBIGUOUS.find(ch), std::string_view::npos) << code;
      ++seen[ch];
    }
    codes.insert(code);
  }
  // Distinctness rests on chance here, because generate_random_code is given no database in which
  // to look for codes already taken.
  EXPECT_EQ(codes.size(), static_cast<std::size_t>(draws));
  // 1000 expected per symbol with a standard deviation near 31: 250 away is beyond chance.
  ASSERT_EQ(seen.size(), v::TALUVEX_ALPHABET.size());
  for (const auto& [ch, n] : seen) EXPECT_NEAR(n, 1000, 250) << ch;
}

TEST(Codes, CustomCodeCheck) {
  for (const char* ok : {"PROMO024", "0OI1ABCD", "ABCDEFGH", "12345678"}) {
    EXPECT_TRUE(v::is_valid_custom_code(ok)) << ok;
  }
  // Several of these are eight bytes long, so a length check alone would pass them. In UTF-8 the Ä
  // takes two bytes, which brings "ABCDEFÄ" to eight as well.
  for (const char* bad : {"0oi1abcd", "ABCDEFG", "ABCDEFGHJ", "", "ABCD-EFG", "ABCD EFG",
                          "ABCDEFG.", "ABCDEFÄ", "ABCDEFG\n"}) {
    EXPECT_FALSE(v::is_valid_custom_code(bad)) << bad;
  }
}

class UniqueCode : public taluvex::testing::StateDbTest {};

TEST_F(UniqueCode, ReturnsAFreeCodeWithoutStoringIt) {
  auto conn = taluvex::db::open_db();
  const std::string code = v::generate_unique_voucher_code(conn);
  EXPECT_EQ(code.size(), v::VOUCHER_CODE_LENGTH);
  // The code is not reserved by the call: it was free when looked up, and storing it is left to
  // the caller.
  EXPECT_EQ(conn.execAndGet("SELECT COUNT(*) FROM vouchers").getInt(), 0);
}

TEST_F(UniqueCode, GivesUpWithTheAttemptCountWhenEveryDrawCollides) {
  auto conn = taluvex::db::open_db();
  // A collation under which every code equals the one stored: every lookup finds a row.
  sqlite3_create_collation(conn.getHandle(), "EVERYTHING_EQUAL", SQLITE_UTF8, nullptr,
                           [](void*, int, const void*, int, const void*) { return 0; });
  // The collation has to sit on the code column, so the table is rebuilt with it. SQLite registers
  // a collation per connection, so the generator must run on this same one.
  conn.exec("DROP TABLE vouchers");
  conn.exec("CREATE TABLE vouchers (code TEXT PRIMARY KEY COLLATE EVERYTHING_EQUAL)");
  conn.exec("INSERT INTO vouchers VALUES ('ABCDEFGH')");
  try {
    v::generate_unique_voucher_code(conn);
    ADD_FAILURE() << "the default attempts succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Could not generate a unique voucher code in 10 attempts");
  }
  // The message repeats the attempt count as it was given, even when it is zero or negative.
  const std::pair<int, const char*> cases[] = {
      {3, "Could not generate a unique voucher code in 3 attempts"},
      {0, "Could not generate a unique voucher code in 0 attempts"},
      {-2, "Could not generate a unique voucher code in -2 attempts"},
  };
  for (const auto& [attempts, message] : cases) {
    try {
      v::generate_unique_voucher_code(conn, attempts);
      ADD_FAILURE() << attempts << " attempts succeeded";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
}

TEST_F(UniqueCode, DatabaseErrorsReachTheCaller) {
  auto conn = taluvex::db::open_db();
  conn.exec("DROP TABLE vouchers");
  // A failed lookup must be taken neither for a free code nor for a collision. SQLite::Exception
  // derives from std::runtime_error, so a caller that tells the two failures apart must catch it
  // first.
  EXPECT_THROW(v::generate_unique_voucher_code(conn), SQLite::Exception);
}
