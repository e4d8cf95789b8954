// The report log over the real state database: failures folding into one row, the cuts,
// pruning at MAX_ROWS, the status header (also with the sales table missing), and the sales
// with their delivery state.
#include "common/records/report_log.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <string>
#include <vector>

#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "common/base/fmt.hpp"
#include "common/base/log.hpp"
#include "support.hpp"

namespace rl = taluvex::report_log;
namespace db = taluvex::db;
using taluvex::testing::exec_sql;
using taluvex::testing::LogCapture;

namespace {

// Base time that the tests offset in seconds, so expected times can be worked out by hand; nothing
// here depends on the wall clock.
constexpr std::int64_t T = 1779000000;
const std::string HB = rl::KIND_REPORT;

// Sets only trigger, error and time, so the event counts keep their defaults. A call may insert a
// row or fold into the newest one, so the number of calls is not the number of rows.
void fail(const std::string& error, std::int64_t now, const std::string& kind = HB,
          const std::string& trigger = "retry") {
  rl::record(kind, false, {.trigger = trigger, .error = error, .now = now});
}

void succeed(std::int64_t now) {
  rl::record(HB, true, {.trigger = "interval", .events_sent = 2, .events_acked = 2, .now = now});
}

std::vector<std::int64_t> ids(const std::vector<rl::Attempt>& rows) {
  std::vector<std::int64_t> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

// acked_at is pasted in as SQL text, so the default writes a real NULL, meaning not yet delivered.
// The code joins the event id and the fifth character of tlx: event 2 of TLX-AAAAAA-000001 gets
// C2A. tlx needs at least four characters, or substr throws.
void add_sale(const std::string& tlx, std::int64_t event_id, std::int64_t ts,
              const std::string& acked_at = "NULL") {
  exec_sql("INSERT INTO sale_records VALUES ('" + tlx + "', " + std::to_string(event_id) + ", " +
           std::to_string(ts) + ", 'C" + std::to_string(event_id) + tlx.substr(4, 1) +
           "', 5, 60, 'vend', " + acked_at + ")");
}

// Each test starts on a fresh database with init() already run, so row ids count from 1. The debug
// level matters: the failed sales read in StatusHeader is logged at DEBUG and would not be
// captured at a higher level.
class ReportLog : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(taluvex::log::setup());
    spdlog::set_level(spdlog::level::debug);
    taluvex::testing::fresh_db();
    rl::init();
  }
};

}  // namespace

TEST_F(ReportLog, IdenticalFailuresFoldIntoOneRow) {
  rl::record(HB, false,
             {.trigger = "interval", .events_sent = 3, .queued_after = 3, .error = "timeout", .now = T});
  // Folding moves only last_at and attempts; trigger, counts and first_at stay those of the first
  // failure, so the 9 events sent here are not stored. The text is trimmed before it is compared.
  rl::record(HB, false, {.trigger = "retry", .events_sent = 9, .error = " timeout\n", .now = T + 60});
  EXPECT_EQ(rl::recent(), (std::vector<rl::Attempt>{
                              {1, HB, "interval", T, T + 60, 2, false, 3, 0, 3, "timeout"}}));

  fail("refused", T + 120);  // another text: a new run
  rl::Status s = rl::status();
  EXPECT_TRUE(s.failing);
  EXPECT_EQ(s.failing_since, T + 120);
  EXPECT_EQ(s.fail_attempts, 1);
  EXPECT_EQ(s.last_error, "refused");
  EXPECT_EQ(s.last_attempt_at, T + 120);

  succeed(T + 180);
  fail("refused", T + 240);  // same text as an older run, but a success came between
  succeed(T + 300);
  succeed(T + 360);  // successes never fold
  fail("", T + 420);
  fail("", T + 480);  // no text folds into a failure without text
  fail("", T + 540, "other");  // another kind does not
  // Newest first, so rows[1] is id 7, the two failures without text, and rows[4] is id 4, the
  // second "refused", which did not join row 2.
  const auto rows = rl::recent();
  EXPECT_EQ(ids(rows), (std::vector<std::int64_t>{8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(rows[1].attempts, 2);
  EXPECT_EQ(rows[1].first_at, T + 420);
  EXPECT_EQ(rows[1].last_at, T + 480);
  EXPECT_EQ(rows[2], (rl::Attempt{6, HB, "interval", T + 360, T + 360, 1, true, 2, 2, 0, ""}));
  EXPECT_EQ(rows[4].attempts, 1);
  EXPECT_EQ(rl::count(), 8);

  // The newest row is of kind "other", yet it sets failing_since: the status is not limited to one
  // kind.
  s = rl::status();
  EXPECT_EQ(s.last_ok_at, T + 360);
  EXPECT_EQ(s.failing_since, T + 540);
  EXPECT_EQ(s.last_error, "");
}

TEST_F(ReportLog, TextsAreCutInCodePoints) {
  // Each of these characters takes two bytes in UTF-8, so 300 of them are 600 bytes and a cut
  // counted in bytes would keep fewer.
  std::string long_error;
  for (int i = 0; i < 300; ++i) long_error += "\u00e9";
  rl::record(HB, false,
             {.trigger = "a-trigger-of-26-letters!!", .error = "  " + long_error + "tail", .now = T});
  // Differs from the first error only beyond the cut, and still folds: the comparison uses the
  // text as stored. The leading spaces above are trimmed before the cut, or they would use up two
  // of the 300 places.
  fail(long_error + "other tail", T + 60);
  const auto rows = rl::recent();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].error, long_error);
  EXPECT_EQ(rows[0].attempts, 2);
  EXPECT_EQ(rows[0].trigger, "a-trigger-of-26-lett");
}

TEST_F(ReportLog, KeepsTheNewestRows) {
  // Row 1 is the newest by time; rows 2 and 3 tie as the oldest, and 2 goes first.
  exec_sql("INSERT INTO report_log (kind, first_at, last_at, ok) VALUES ('heartbeat', 1, " +
           std::to_string(T + 5000) + ", 1)");
  // Adds ids 2 to 400, filling the table to 400 rows. Ids 2 and 3 get time T, and each later row
  // gets T + id.
  exec_sql("INSERT INTO report_log (kind, first_at, last_at, ok) WITH RECURSIVE n(i) AS "
           "(SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < 400) SELECT 'heartbeat', 1, "
           "CASE WHEN i <= 3 THEN " + std::to_string(T) + " ELSE " + std::to_string(T) +
           " + i END, 1 FROM n");
  // Becomes row 401, so one row must go. Row 1 has the lowest id but survives, because age is
  // judged by last_at and the id only breaks ties.
  succeed(T + 6000);
  EXPECT_EQ(rl::count(), 400);
  auto rows = rl::recent(-1);
  EXPECT_EQ(rows.back().id, 3);
  EXPECT_EQ(rows.front().id, 401);

  fail("down", T + 6060);  // a new row: row 3 goes
  fail("down", T + 6120);  // folded: nothing goes
  rows = rl::recent(-1);
  EXPECT_EQ(rl::count(), 400);
  EXPECT_EQ(rows.back().id, 4);
  EXPECT_EQ(rows.front().attempts, 2);
}

TEST_F(ReportLog, StatusHeader) {
  EXPECT_EQ(rl::status(), rl::Status{});

  // A stored attempts of 0 is still reported as one attempt.
  exec_sql("INSERT INTO report_log (kind, first_at, last_at, attempts, ok, error) VALUES "
           "('heartbeat', 5, 6, 0, 0, 'x')");
  EXPECT_EQ(rl::status().fail_attempts, 1);

  const std::string a = "TLX-AAAAAA-000001";
  const std::string b = "TLX-BBBBBB-000002";
  // The two machines reuse event ids 1 and 2. The acknowledged sale at T - 50 is older than the
  // other sales of a, but must not count as its oldest pending one, which is T - 40.
  add_sale(a, 1, T - 50, std::to_string(T));
  add_sale(a, 2, T - 40);
  add_sale(a, 3, T - 30);
  add_sale(b, 1, T - 100);
  add_sale(b, 2, T - 20);
  // Both values give totals over the two machines: 2 + 2 pending, 1 synced.
  for (const std::optional<std::string>& every : {std::optional<std::string>{},
                                                  std::optional<std::string>{""}}) {
    const rl::Status s = rl::status(every);
    EXPECT_EQ(s.pending, 4);
    EXPECT_EQ(s.synced, 1);
    EXPECT_EQ(s.oldest_pending_at, T - 100);
  }
  const rl::Status one = rl::status(a);
  EXPECT_EQ(one.pending, 2);
  EXPECT_EQ(one.synced, 1);
  EXPECT_EQ(one.oldest_pending_at, T - 40);

  // Without the sales table the failing reporter still shows.
  exec_sql("DROP TABLE sale_records");
  fail("unreachable", T);
  // Capture starts after the failure is recorded, so the single expected line comes from status()
  // alone.
  LogCapture logs;
  const rl::Status s = rl::status();
  EXPECT_EQ(s.pending, 0);
  EXPECT_EQ(s.synced, 0);
  EXPECT_EQ(s.oldest_pending_at, 0);
  EXPECT_TRUE(s.failing);
  EXPECT_EQ(s.last_error, "unreachable");
  EXPECT_EQ(logs.lines(), std::vector<std::string>{
                              "report_log status: sales queue read failed: no such table: "
                              "sale_records"});
  EXPECT_EQ(logs.levels(), std::vector<std::string>{"DEBUG"});
}

TEST_F(ReportLog, SalesWithTheirState) {
  const std::string a = "TLX-AAAAAA-000001";
  add_sale(a, 1, T, std::to_string(T + 5));
  add_sale(a, 2, T);  // same time: the higher id first
  add_sale("TLX-BBBBBB-000002", 1, T - 60);
  // Without an acknowledgement it counts as pending, and its time of 1 sorts it last.
  exec_sql("INSERT INTO sale_records VALUES ('', 9, 1, 'OLD', 0, 0, '', NULL)");

  const auto all = rl::sales_with_state();
  ASSERT_EQ(all.size(), 4u);
  // The synced flag follows from acked_at: false without a time, true with one.
  EXPECT_EQ(all[0], (rl::SaleState{2, T, "C2A", 5, 60, "vend", std::nullopt, false, a}));
  EXPECT_EQ(all[1], (rl::SaleState{1, T, "C1A", 5, 60, "vend", T + 5, true, a}));
  EXPECT_EQ(all[2].tlx_id, "TLX-BBBBBB-000002");
  EXPECT_EQ(all[3], (rl::SaleState{9, 1, "OLD", 0, 0, "", std::nullopt, false, ""}));

  EXPECT_EQ(rl::sales_with_state(50, 0, "pending").size(), 3u);
  EXPECT_EQ(rl::sales_with_state(50, 0, "synced").size(), 1u);
  // The state is matched exactly; an unknown one such as "Pending" does not filter, so all 4 sales
  // return.
  EXPECT_EQ(rl::sales_with_state(50, 0, "Pending").size(), 4u);
  EXPECT_EQ(rl::sales_with_state(2, 1)[0].event_id, 1);
  // Total, pending, synced: 4 = 3 + 1.
  EXPECT_EQ(rl::sales_counts(), (rl::SalesCounts{4, 3, 1}));
}

TEST_F(ReportLog, LimitAndOffsetFollowTheDatabase) {
  for (int i = 0; i < 5; ++i) succeed(T + i);
  // SQLite's rules apply: limit 0 returns nothing, a negative limit means no limit, and a negative
  // offset counts as 0.
  EXPECT_TRUE(rl::recent(0).empty());
  EXPECT_EQ(rl::recent(-1).size(), 5u);
  EXPECT_EQ(ids(rl::recent(2, -3)), (std::vector<std::int64_t>{5, 4}));
  EXPECT_EQ(ids(rl::recent(2, 1)), (std::vector<std::int64_t>{4, 3}));
}

TEST_F(ReportLog, MissingTables) {
  // Joins the SQL of everything belonging to report_log, indexes included, so a lost index would
  // show up as well as a changed table.
  const auto schema = [] {
    return db::open_db(true)
        .execAndGet("SELECT group_concat(sql, ';') FROM sqlite_master WHERE tbl_name='report_log'")
        .getString();
  };
  const std::string before = schema();
  LogCapture logs;
  rl::init();
  EXPECT_EQ(schema(), before);
  EXPECT_TRUE(logs.lines().empty());

  exec_sql("DROP TABLE report_log");
  exec_sql("DROP TABLE sale_records");
  // count() returns 0 without logging, unlike the calls below, which each log one line and return
  // empty results or, for record, simply return.
  EXPECT_EQ(rl::count(), 0);
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_TRUE(rl::recent().empty());
  succeed(T);
  EXPECT_TRUE(rl::sales_with_state().empty());
  EXPECT_EQ(rl::sales_counts(), rl::SalesCounts{});
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "report_log recent failed: no such table: report_log",
                              "report_log record failed: no such table: report_log",
                              "sales_with_state failed: no such table: sale_records",
                              "sales_counts failed: no such table: sale_records"}));
  // init() can rebuild a dropped table with the same schema, not only leave an existing one alone.
  rl::init();
  EXPECT_EQ(schema(), before);
}
