// The session answer built from rows already read, with the clock pinned: the end of a
// voucher's session, the record shapes and the answer's key order.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/base/version.hpp"
#include "portal/session.hpp"

namespace session = taluvex::portal::session;
using Json = session::Json;

namespace {

// Checks the functions that turn a voucher row or an extend session into the answer's JSON,
// passing the time in as NOW instead of reading a clock. The tests start from one sample voucher,
// change single fields and compare the computed end, the record and the preview. No database is
// opened: rows, rates and coin counts are built in memory. Key order is part of what is checked,
// through keys() or the dumped text, so reordering fields in the answer fails here.
constexpr std::int64_t NOW = 1'800'000'000;

// Returns the keys in the order the object iterates them, so comparing the result with a list
// checks order as well as presence.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& item : object.items()) out.push_back(item.key());
  return out;
}

// 40 of the 60 minutes are left, which is 2400 s; counted from the last sighting at NOW - 30 they
// end at NOW + 2370. The expiry at NOW + 10800 is later and does not cap them. It equals
// created_at plus the 240 validity minutes.
session::VoucherRow voucher_60_20() {
  session::VoucherRow row;
  row.code = "AB12CD34";
  row.mac = "aa:bb:cc:00:00:01";
  row.minutes_total = 60;
  row.minutes_used = 20;
  row.validity_minutes = 240;
  row.created_at = NOW - 3600;
  row.first_used_at = NOW - 1800;
  row.last_seen_at = NOW - 30;
  row.expires_at = NOW + 3 * 3600;
  row.status = "active";
  return row;
}

}  // namespace

TEST(SessionEnd, Vouchers) {
  struct Case {
    const char* name;
    // A captureless lambda converts to this plain function pointer. Each one edits a fresh copy of
    // the sample row, so cases cannot affect one another.
    void (*change)(session::VoucherRow&);
    std::int64_t ends_at;
    std::int64_t seconds;
  };
  // The end is the last sighting plus the minutes left, or the expiry if that is earlier. With no
  // minutes left the end is NOW, not the last sighting at NOW - 30, and overuse counts as none
  // left. A last sighting of 0 is treated like a missing one: first use at NOW - 1800 plus 2400 s
  // gives NOW + 600. An expiry already past is reported as it stands, NOW - 50, but the seconds
  // remaining stop at 0.
  const Case cases[] = {
      {"minutes left from the last sighting", [](session::VoucherRow&) {}, NOW + 2370, 2370},
      {"capped at the expiry", [](session::VoucherRow& r) { r.expires_at = NOW + 600; }, NOW + 600,
       600},
      {"minutes used up", [](session::VoucherRow& r) { r.minutes_used = 60; }, NOW, 0},
      {"minutes overused", [](session::VoucherRow& r) { r.minutes_used = 75; }, NOW, 0},
      {"last seen 0: from first use", [](session::VoucherRow& r) { r.last_seen_at = 0; },
       NOW - 1800 + 2400, 600},
      {"never seen: from first use", [](session::VoucherRow& r) { r.last_seen_at.reset(); },
       NOW - 1800 + 2400, 600},
      {"neither: the expiry",
       [](session::VoucherRow& r) {
         r.last_seen_at.reset();
         r.first_used_at.reset();
       },
       NOW + 3 * 3600, 3 * 3600},
      {"expiry past", [](session::VoucherRow& r) { r.expires_at = NOW - 50; }, NOW - 50, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session::VoucherRow row = voucher_60_20();
    c.change(row);
    const session::End end = session::voucher_end(row, NOW);
    EXPECT_EQ(end.ends_at, c.ends_at);
    EXPECT_EQ(end.seconds_remaining, c.seconds);
  }
}

TEST(SessionAnswer, VoucherRecordAndKeyOrders) {
  const Json answer =
      session::with_session(session::voucher_record(voucher_60_20(), false, NOW), nullptr);
  // The two answers order their keys differently: version comes second with a session and last
  // without one, as the check on no_session below shows.
  EXPECT_EQ(keys(answer), (std::vector<std::string>{"ok", "version", "voucher", "extend"}));
  EXPECT_EQ(answer["version"], taluvex::version::SBC_VERSION);
  // seconds_remaining_validity is 2370, the time to the effective end, and not the 10800 s to
  // expires_at.
  EXPECT_EQ(answer["voucher"].dump(),
            R"({"code":"AB12CD34","mac":"aa:bb:cc:00:00:01","minutes_total":60,)"
            R"("minutes_used":20,"minutes_remaining":40,"validity_minutes":240,)"
            R"("expires_at":1800010800,"first_used_at":1799998200,)"
            R"("seconds_remaining_validity":2370,"effective_ends_at_unix":1800002370,)"
            R"("status":"active","on_sub_vendo":false})");

  session::VoucherRow unused = voucher_60_20();
  // A voucher without a first use keeps the first_used_at key, with null as its value.
  unused.first_used_at.reset();
  EXPECT_TRUE(session::voucher_record(unused, true, NOW)["first_used_at"].is_null());
  EXPECT_EQ(session::voucher_record(unused, true, NOW)["on_sub_vendo"], true);

  const Json none = session::no_session();
  EXPECT_EQ(keys(none), (std::vector<std::string>{"ok", "voucher", "extend", "version"}));
  EXPECT_TRUE(none["voucher"].is_null());
  EXPECT_TRUE(none["extend"].is_null());
}

TEST(SessionAnswer, ExtendPreview) {
  const std::vector<taluvex::voucher::Rate> rates = {{1, 10, 36}, {5, 60, 180}, {10, 150, 360}};
  // The baseline is 40, so only coin events counted beyond 40 belong to this extend session.
  const session::ExtendSessionView open{"AB12CD34", NOW - 20, 40};
  struct Case {
    std::int64_t count;
    std::int64_t coins, minutes, validity;
  };
  // A count of 37 lies below the baseline and must give 0 coins, not -3. A count of 46 gives 6
  // coins, split into the 5-coin and the 1-coin rate: 60 + 10 = 70 minutes and 180 + 36 = 216
  // validity minutes.
  for (const Case& c : {Case{40, 0, 0, 0}, Case{37, 0, 0, 0}, Case{46, 6, 70, 216}}) {
    SCOPED_TRACE(c.count);
    const Json preview = session::extend_preview(open, c.count, rates);
    EXPECT_EQ(keys(preview),
              (std::vector<std::string>{"voucher_code", "started_at", "coins_inserted",
                                        "added_minutes", "added_validity_minutes", "summary",
                                        "coins_used", "coins_forfeited", "base_rate_minutes",
                                        "base_rate_validity_minutes"}));
    EXPECT_EQ(preview["voucher_code"], "AB12CD34");
    EXPECT_EQ(preview["started_at"], NOW - 20);
    EXPECT_EQ(preview["coins_inserted"], c.coins);
    EXPECT_EQ(preview["added_minutes"], c.minutes);
    EXPECT_EQ(preview["added_validity_minutes"], c.validity);
    if (c.coins == 0) {
      EXPECT_EQ(preview["summary"], "");
    }
    // The base rate is the 1-coin rate, and it is reported even when no coin has been inserted.
    EXPECT_EQ(preview["base_rate_minutes"], 10);
    EXPECT_EQ(preview["base_rate_validity_minutes"], 36);
  }
  // With no 1-coin rate the base figures are 0. Of the 7 coins counted (47 - 40), 5 buy the single
  // rate and the other 2 buy nothing, so they are forfeited.
  const std::vector<taluvex::voucher::Rate> no_one_coin = {{5, 60, 180}};
  const Json preview = session::extend_preview(open, 47, no_one_coin);
  EXPECT_EQ(preview["base_rate_minutes"], 0);
  EXPECT_EQ(preview["base_rate_validity_minutes"], 0);
  EXPECT_EQ(preview["coins_used"], 5);
  EXPECT_EQ(preview["coins_forfeited"], 2);
}
