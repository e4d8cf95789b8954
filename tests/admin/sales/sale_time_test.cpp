// When a voucher counts as sold and where today begins: the index on the sale time serves the
// statements written with its text, and midnight follows the local calendar, also on a day
// that is not 24 hours long.
#include "admin/sales/sale_time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "support.hpp"

namespace admin = taluvex::admin;

using taluvex::testing::LogCapture;

namespace {

class SaleTime : public taluvex::testing::StateDbTest {
 protected:
  void TearDown() override {
    unsetenv("TZ");
    tzset();
    StateDbTest::TearDown();
  }
};

std::string plan(const std::string& sql) {
  SQLite::Database conn = taluvex::db::open_db(true);
  SQLite::Statement q(conn, "EXPLAIN QUERY PLAN " + sql);
  std::string out;
  while (q.executeStep()) out += q.getColumn("detail").getString() + "\n";
  return out;
}

TEST_F(SaleTime, TheIndexServesStatementsOnTheSaleTime) {
  admin::init_sale_ts_index();
  admin::init_sale_ts_index();  // once only
  const std::string counted = plan(std::string("SELECT COUNT(*) FROM vouchers WHERE ") +
                                   admin::SALE_TS_SQL + " >= 1");
  EXPECT_NE(counted.find("USING INDEX idx_vouchers_sale_ts"), std::string::npos) << counted;
  const std::string ordered = plan(std::string("SELECT code FROM vouchers WHERE ") +
                                   admin::SALE_TS_SQL + " IS NOT NULL ORDER BY " +
                                   admin::SALE_TS_SQL + " DESC LIMIT 200");
  EXPECT_NE(ordered.find("idx_vouchers_sale_ts"), std::string::npos) << ordered;
  EXPECT_EQ(ordered.find("TEMP B-TREE"), std::string::npos) << ordered;

  taluvex::testing::exec_sql("DROP TABLE vouchers");
  LogCapture logs;
  admin::init_sale_ts_index();
  EXPECT_TRUE(logs.contains("idx_vouchers_sale_ts init failed: no such table: main.vouchers"))
      << testing::PrintToString(logs.lines());
}

TEST_F(SaleTime, MidnightIsTheStartOfTheLocalDay) {
  const struct Case {
    const char* zone;
    double now;
    std::int64_t midnight;
  } cases[] = {
      {"UTC", 1779000000, 1778976000},           // 2026-05-17 06:40 UTC
      {"Asia/Manila", 1779000000, 1778947200},   // 14:40 in Manila: 00:00 +08
      {"Asia/Manila", 1778947199, 1778860800},   // a second before: the day before
      {"Asia/Manila", 1778947200, 1778947200},   // midnight itself
      // 2026-03-08 in New York has 23 hours: at 12:00 EDT its midnight is 00:00 EST.
      {"America/New_York", 1772985600, 1772946000},
      // 2026-11-01 has 25: at 23:00 EST, 24 hours after 00:00 EDT.
      {"America/New_York", 1793592000, 1793505600},
  };
  for (const Case& c : cases) {
    setenv("TZ", c.zone, 1);
    tzset();
    taluvex::clock::pin(c.now);
    EXPECT_EQ(admin::midnight_today_unix(), c.midnight) << c.zone << " " << c.now;
  }
}

}  // namespace
