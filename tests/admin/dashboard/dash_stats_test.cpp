// The business review and the dashboard's record over real vouchers tables: which vouchers
// count as sold and when, the buckets and hours of the local day, the price mix and the
// customer counts, the record's fallbacks when the database is gone, and the index on the sale
// time serving every statement that filters on it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "admin/dashboard/business_stats.hpp"
#include "admin/dashboard/dashboard.hpp"
#include "admin/sales/sale_time.hpp"
#include "common/base/db.hpp"
#include "common/base/log.hpp"
#include "support.hpp"

namespace bs = taluvex::admin::business_stats;
namespace dash = taluvex::admin::dashboard;
using taluvex::testing::exec_sql;
using taluvex::testing::LogCapture;

namespace {

// Seconds east of UTC, 8 * 3600. The reviews take the offset as an argument, so this must agree
// with the zone the fixture sets.
constexpr std::int64_t MANILA = 28800;
constexpr std::int64_t DAY = 86400;

// Left at its defaults this is an active vended voucher of 60 minutes that cost nothing. The tests
// fill it with designated initializers, which must follow the order of declaration, so moving a
// field breaks their compilation.
struct Voucher {
  std::string code{};
  std::string mac{};
  std::string source = "vend";
  std::string status = "active";
  std::int64_t created_at = 0;
  // Empty stands for a voucher not used yet. For source "custom" the tests expect this time, not
  // created_at, to decide whether and when the voucher was sold.
  std::optional<std::int64_t> first_used_at{};
  std::int64_t paid_pesos = 0;
  std::int64_t minutes_total = 60;
  std::int64_t minutes_used = 0;
};

// Inserts one row over a connection of its own. The values are bound in the order of the column
// list, which differs from the order of the fields: status comes before source here. Validity,
// expiry and coins are fixed at 0.
void put(const Voucher& v) {
  SQLite::Database conn = taluvex::db::open_db();
  taluvex::db::exec_in(conn,
                       "INSERT INTO vouchers(code, mac, minutes_total, minutes_used, "
                       "validity_minutes, created_at, first_used_at, expires_at, status, source, "
                       "paid_pesos, paid_coins) VALUES(?, ?, ?, ?, 0, ?, ?, 0, ?, ?, ?, 0)",
                       v.code, v.mac, v.minutes_total, v.minutes_used, v.created_at,
                       v.first_used_at, v.status, v.source, v.paid_pesos);
}

// Runs each test in Manila time. The zone is set before the base fixture starts, so its set-up
// already sees local time, and is unset afterwards so that it does not leak into later tests of
// the same process. Two suites share this class through aliases.
class Zoned : public taluvex::testing::StateDbTest {
 protected:
  void SetUp() override {
    setenv("TZ", "Asia/Manila", 1);
    // The C library takes up a changed TZ reliably with this call; localtime_r, for one, need not
    // look at the variable again.
    tzset();
    StateDbTest::SetUp();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
    StateDbTest::TearDown();
  }
};

using BusinessStats = Zoned;

// With no sales the hours still come as 24 zero rows, while revenue and mix stay empty. The
// comparison is on the dumped text, so the order of the keys and the integer form of each zero are
// checked too.
TEST_F(BusinessStats, NoVouchersGiveTheEmptyReply) {
  const auto reply = bs::get_business_stats("7d", 1704200000, MANILA);
  nlohmann::ordered_json hours = nlohmann::ordered_json::array();
  for (int h = 0; h < 24; ++h) hours.push_back({{"hour", h}, {"pesos", 0}, {"count", 0}});
  nlohmann::ordered_json expected = nlohmann::ordered_json::parse(R"({"range":"7d","by_day":true,
    "revenue":[],"hours":[],"mix":[],"total_pesos":0,"total_count":0,"sold_count":0,"avg_pesos":0,
    "minutes_sold":0,"minutes_used":0,"repeat_customers":0,"unique_customers":0})");
  // Assigning to a key that exists keeps its place, so "hours" stays between "revenue" and "mix"
  // in the dumped text.
  expected["hours"] = hours;
  EXPECT_EQ(reply.dump(), expected.dump());
  EXPECT_TRUE(reply["avg_pesos"].is_number_integer());
}

// Each longer window takes in one more sale: 24h finds A, 7d A and B, 30d A, B and C. D is 40 days
// old and outside them all. An unknown or empty range gets the 7-day window in day buckets, hence
// 2 for "1y".
TEST_F(BusinessStats, RangesPickTheWindowAndTheBucket) {
  const std::int64_t now = 1704200000;  // 2024-01-02 12:53:20 UTC, 20:53 in Manila
  // Sales 1 h, 2 days, 20 days and 40 days ago.
  for (const auto& [code, ago] : std::vector<std::pair<std::string, std::int64_t>>{
           {"A", 3600}, {"B", 2 * DAY}, {"C", 20 * DAY}, {"D", 40 * DAY}}) {
    put({.code = code, .mac = "aa:" + code, .created_at = now - ago, .paid_pesos = 5});
  }
  const struct Case {
    const char* range;
    bool by_day;
    std::int64_t count;
  } cases[] = {
      {"24h", false, 1}, {"7d", true, 2}, {"30d", true, 3}, {"1y", true, 2}, {"", true, 2}};
  for (const Case& c : cases) {
    const auto reply = bs::get_business_stats(c.range, now, MANILA);
    // The range is echoed as it was asked for, even when the 7-day window stood in for it.
    EXPECT_EQ(reply["range"], c.range);
    EXPECT_EQ(reply["by_day"], c.by_day) << c.range;
    EXPECT_EQ(reply["total_count"], c.count) << c.range;
    // A bucket must start on a local boundary. B was sold at 1704027200, in the local day that
    // starts at 1703952000; adding 28800 gives 1703980800, which is 19722 whole days.
    const std::int64_t bucket = c.by_day ? 86400 : 3600;
    for (const auto& entry : reply["revenue"]) {
      EXPECT_EQ((entry["ts"].get<std::int64_t>() + MANILA) % bucket, 0) << c.range << entry;
    }
  }
}

// 16:30 UTC on 1 January is 00:30 on 2 January in Manila. The sale must therefore count in hour 0
// and in the bucket of the 2nd; grouping by UTC would give hour 16 and the day before.
TEST_F(BusinessStats, SalesFallInTheLocalDayAndHourTheyWereMade) {
  const std::int64_t now = 1704200000;
  put({.code = "V1", .mac = "aa", .created_at = 1704126600, .paid_pesos = 5});  // 16:30 UTC
  const auto reply = bs::get_business_stats("7d", now, MANILA);
  // Asserted, not expected, because the next checks index the first entry.
  ASSERT_EQ(reply["revenue"].size(), 1U);
  EXPECT_EQ(reply["revenue"][0]["ts"], 1704124800);  // 2024-01-01 16:00 UTC, local midnight
  EXPECT_EQ(reply["hours"][0], nlohmann::ordered_json::parse(R"({"hour":0,"pesos":5,"count":1})"));
  // Hourly buckets give the same start, since the sale fell in the first hour of the local day.
  EXPECT_EQ(bs::get_business_stats("24h", now, MANILA)["revenue"][0]["ts"], 1704124800);
}

// Six vouchers, five of them counted: "unused" is a custom one without a first use, so its 50
// pesos appear nowhere. "late" was made 30 days ago but first used an hour ago, which brings it
// into the 7-day window. Revoked and expired vouchers still count as sold.
TEST_F(BusinessStats, WhatCountsAsSoldAndForWhom) {
  const std::int64_t now = 1704200000;
  const std::int64_t in = now - 3600;
  put({.code = "unused",
       .mac = "",
       .source = "custom",
       .status = "pending",
       .created_at = in,
       .paid_pesos = 50});
  put({.code = "late",
       .mac = "m1",
       .source = "custom",
       .created_at = now - 30 * DAY,
       .first_used_at = in,
       .paid_pesos = 2,
       .minutes_total = 30,
       .minutes_used = 10});
  put({.code = "m1b", .mac = "m1", .status = "revoked", .created_at = in, .paid_pesos = 1});
  put({.code = "free", .mac = "m2", .created_at = in, .paid_pesos = 0});
  put({.code = "e1", .mac = "", .created_at = in, .paid_pesos = 1});
  put({.code = "e2", .mac = "", .status = "expired", .created_at = in, .paid_pesos = 1});
  const auto reply = bs::get_business_stats("7d", now, MANILA);
  EXPECT_EQ(reply["total_count"], 5);
  EXPECT_EQ(reply["sold_count"], 4);  // the free one is issued, not sold
  // 2 for "late" and 1 each for "m1b", "e1" and "e2"; divided by the 4 sold this gives the average
  // of 1.25.
  EXPECT_EQ(reply["total_pesos"], 5);
  EXPECT_EQ(reply["avg_pesos"], 1.25);  // as the sales page: over the vouchers sold
  // The free voucher's 60 minutes are in the sum as well: minutes count for every voucher issued,
  // not just for those paid for.
  EXPECT_EQ(reply["minutes_sold"], 30 + 4 * 60);
  EXPECT_EQ(reply["minutes_used"], 10);
  EXPECT_EQ(reply["repeat_customers"], 1);  // m1; the empty MACs are no customer
  EXPECT_EQ(reply["unique_customers"], 2);  // m1 and m2: the empty MAC is nobody
  EXPECT_EQ(reply["mix"],
            nlohmann::ordered_json::parse(R"([{"pesos":1,"count":3},{"pesos":2,"count":1}])"));

  // A free voucher extended for pay: its extension is paid, the voucher itself not sold.
  exec_sql("UPDATE vouchers SET paid_pesos = 3 WHERE code = 'free'");
  // The voucher's total and the extend record must carry the same 3. The voucher's own price then
  // remains 3 - 3 = 0, which keeps it out of the sold count and the mix, while the money rises
  // from 5 to 8 and the average to 8 / 4.
  exec_sql("INSERT INTO sale_records(tlx_id, event_id, ts_unix, code, c, m, k) VALUES "
           "('TLX-0A1B2C-3D4E5F', 1, " + std::to_string(in) + ", 'free', 3, 30, 'extend')");
  const auto extended = bs::get_business_stats("7d", now, MANILA);
  EXPECT_EQ(extended["sold_count"], 4);
  EXPECT_EQ(extended["total_pesos"], 8);
  EXPECT_EQ(extended["avg_pesos"], 2.0);
  // The prices are those the vouchers were sold at, whatever their extensions paid later.
  EXPECT_EQ(extended["mix"], reply["mix"]);
}

// The start values differ from the reply for an empty table: hours has no rows here, against 24
// zero rows there.
TEST_F(BusinessStats, ADatabaseGoneAnswersTheStartValues) {
  taluvex::testing::remove_db();
  LogCapture logs;
  // The failure is looked for at debug level, so the logger is lowered for this one call and put
  // back at once, before later tests log through it.
  taluvex::log::get("taluvex-admin")->set_level(spdlog::level::debug);
  const auto reply = bs::get_business_stats("30d", 1704200000, MANILA);
  taluvex::log::get("taluvex-admin")->set_level(spdlog::level::info);
  EXPECT_EQ(reply["total_count"], 0);
  EXPECT_EQ(reply["hours"].size(), 0U);
  EXPECT_TRUE(logs.contains("business stats failed:")) << testing::PrintToString(logs.lines());
}

// A suite name of its own, because GoogleTest does not allow TEST and TEST_F in one suite. The
// three zones keep no daylight saving time, so the result does not depend on the day of the run;
// Caracas pins the sign, with west of UTC negative.
TEST(BusinessStatsOffset, IsTheLocalOffsetNow) {
  for (const auto& [zone, offset] : std::vector<std::pair<const char*, std::int64_t>>{
           {"Asia/Manila", 28800}, {"UTC", 0}, {"America/Caracas", -4 * 3600}}) {
    setenv("TZ", zone, 1);
    tzset();
    EXPECT_EQ(bs::local_utc_offset_secs(), offset) << zone;
  }
  unsetenv("TZ");
  tzset();
}

// The clock is pinned at 1779000000: 2026-05-17 06:40 UTC, 14:40 in Manila, whose midnight was
// 1778947200.
using DashboardData = Zoned;
// load_dashboard_data takes no time argument, so both constants have to agree with the pinned
// clock. They lie 52800 s apart, which is 14 h 40 min.
constexpr std::int64_t NOW = 1779000000;
constexpr std::int64_t MIDNIGHT = 1778947200;

// The vouchers pile up in one table and the expected sums grow with them, so a failure names the
// voucher that caused it. Midnight itself belongs to today and the second before it to yesterday.
// At the end today has 3 sales for 35 pesos and the lifetime 4 for 40.
TEST_F(DashboardData, CountsSalesOfTodayAndEver) {
  const struct Case {
    Voucher voucher;
    // 0 or 1, used as a factor: the voucher adds itself and its price to the expected sums, or
    // nothing.
    int today;
    int ever;
  } cases[] = {
      {{.code = "custom-unused",
        .source = "custom",
        .status = "pending",
        .created_at = NOW - 60,
        .paid_pesos = 40},
       0,
       0},
      {{.code = "custom-used",
        .source = "custom",
        .created_at = NOW - 3 * DAY,
        .first_used_at = NOW - 60,
        .paid_pesos = 20},
       1,
       1},
      {{.code = "vend-yesterday", .created_at = MIDNIGHT - 1, .paid_pesos = 5}, 0, 1},
      {{.code = "vend-midnight", .created_at = MIDNIGHT, .paid_pesos = 5}, 1, 1},
      {{.code = "revoked-today", .status = "revoked", .created_at = NOW - 60, .paid_pesos = 10},
       1,
       1},
  };
  std::int64_t today_count = 0, today_pesos = 0, ever_count = 0, ever_pesos = 0;
  for (const Case& c : cases) {
    put(c.voucher);
    today_count += c.today;
    today_pesos += c.today * c.voucher.paid_pesos;
    ever_count += c.ever;
    ever_pesos += c.ever * c.voucher.paid_pesos;
    const auto data = dash::load_dashboard_data();
    EXPECT_EQ(data["sales_today_count"], today_count) << c.voucher.code;
    EXPECT_EQ(data["sales_today_pesos"], today_pesos) << c.voucher.code;
    EXPECT_EQ(data["sales_lifetime_count"], ever_count) << c.voucher.code;
    EXPECT_EQ(data["sales_lifetime_pesos"], ever_pesos) << c.voucher.code;
  }
  const auto data = dash::load_dashboard_data();
  // The used custom voucher and the two vended around midnight; the pending and the revoked one
  // hold no session.
  EXPECT_EQ(data["active_sessions"], 3);
  EXPECT_EQ(data["paused_sessions"], 0);
}

TEST_F(DashboardData, TheRecordsKeysAndTheTenNewestVouchers) {
  const auto empty = dash::load_dashboard_data();
  std::vector<std::string> keys;
  for (const auto& [key, value] : empty.items()) keys.push_back(key);
  // Compared as a list, so the order of the keys is part of what is checked.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "sales_today_count", "sales_today_pesos", "sales_lifetime_count",
                      "sales_lifetime_pesos", "active_sessions", "paused_sessions", "recent",
                      "system", "sub_vendo_count", "wan_collision", "clock",
                      "rosapi_pass_shipped"}));
  EXPECT_EQ(empty["recent"], nlohmann::ordered_json::array());
  EXPECT_EQ(empty["sub_vendo_count"], 0);
  EXPECT_EQ(empty["system"].begin().key(), "uptime");
  EXPECT_TRUE(empty["system"].contains("disk_used_pct"));

  // One voucher more than the list holds. C0 is the oldest and drops out, C10 comes first, and a
  // pending voucher is listed like the others.
  for (int i = 0; i < 11; ++i) {
    put({.code = "C" + std::to_string(i),
         .mac = "m",
         .source = i % 2 ? "batch" : "vend",
         .status = i == 10 ? "pending" : "expired",
         .created_at = NOW - 1000 + i,
         .paid_pesos = i});
  }
  const auto data = dash::load_dashboard_data();
  ASSERT_EQ(data["recent"].size(), 10U);
  // C10 was created at NOW - 990, and 16 min 30 s before 14:40:00 is 14:23:30 local time.
  EXPECT_EQ(data["recent"][0], nlohmann::ordered_json::parse(
                                   R"({"code":"C10","mac":"m","status":"pending",
                                       "minutes_total":60,"paid_pesos":10,"paid_coins":0,
                                       "created":"2026-05-17 14:23:30"})"));
  EXPECT_EQ(data["recent"][9]["code"], "C1");
}

// The load logs one warning in all, not one per figure, and the parts that need no database, such
// as the clock, are still filled.
TEST_F(DashboardData, ADatabaseGoneGivesZerosAndOneWarning) {
  taluvex::testing::remove_db();
  LogCapture logs;
  const auto data = dash::load_dashboard_data();
  EXPECT_EQ(data["sales_lifetime_count"], 0);
  EXPECT_EQ(data["recent"], nlohmann::ordered_json::array());
  EXPECT_EQ(logs.count("dashboard data load failed:"), 1U) << testing::PrintToString(logs.lines());
  EXPECT_TRUE(data["clock"].contains("now_unix"));
}

// Every statement over a window; the count of every sale ever reads every voucher anyway.
// Those that place money by when it was paid also find each voucher's extensions by code and
// the window's extensions by time.
TEST_F(DashboardData, EveryStatementOverAWindowUsesTheSaleTimeIndex) {
  // The planner can choose an index only if it exists, so this comes before the plans are read.
  taluvex::admin::init_sale_ts_index();
  SQLite::Database conn = taluvex::db::open_db(true);
  for (const std::string* sql : {&dash::SOLD_SINCE_SQL, &bs::REVENUE_SQL, &bs::HOURS_SQL,
                                 &bs::MIX_SQL, &bs::TOTALS_SQL, &bs::REPEAT_SQL}) {
    // SQLite describes the plan without running the statement, so its parameters can stay unbound
    // and the table empty.
    SQLite::Statement q(conn, "EXPLAIN QUERY PLAN " + *sql);
    std::string plan;
    while (q.executeStep()) plan += q.getColumn("detail").getString() + "\n";
    EXPECT_NE(plan.find("idx_vouchers_sale_ts"), std::string::npos) << *sql << "\n" << plan;
    if (sql->find("sale_records") == std::string::npos) continue;
    EXPECT_NE(plan.find("idx_sale_records_extends"), std::string::npos) << *sql << "\n" << plan;
    if (sql->find("s.ts_unix") == std::string::npos) continue;  // no extension of its own
    EXPECT_NE(plan.find("idx_sale_records_ts"), std::string::npos) << *sql << "\n" << plan;
  }
}

}  // namespace
