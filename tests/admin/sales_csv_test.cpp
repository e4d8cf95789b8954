// The CSV writer, a download whose rows fail midway over the real HTTP server, and the
// indexes the list and sales statements are planned on.
#include "admin/csv.hpp"

#include <gtest/gtest.h>

#include <string>

#include "admin/sale_time.hpp"
#include "admin/sales.hpp"
#include "admin/vouchers_page.hpp"
#include "common/base/command.hpp"
#include "common/base/db.hpp"
#include "common/web/app.hpp"
#include "common/web/server.hpp"
#include "support.hpp"

namespace {

namespace csv = taluvex::admin::csv;
namespace web = taluvex::web;

TEST(Csv, QuotesOnlyWhatNeedsIt) {
  std::string out;
  csv::append_record(out, {"plain", "a,b", "say \"hi\"", "two\nlines", "cr\rhere", std::nullopt, "",
                           "\u20b1 5"});
  EXPECT_EQ(out, "plain,\"a,b\",\"say \"\"hi\"\"\",\"two\nlines\",\"cr\rhere\",,,\u20b1 5\r\n");
}

// The first 1,000 rows go out; then the source fails: the client sees the transfer cut short,
// never a complete file.
TEST(Csv, ADownloadWhoseRowsFailEndsWithoutItsLastChunk) {
  web::App app({.logger_name = "taluvex-admin", .access_logger_name = "taluvex-admin.access"});
  app.get("/export.csv", [](web::Request&) {
    auto sent = std::make_shared<int>(0);
    return csv::download("x.csv", {"n", "text"},
                         [sent]() -> std::optional<csv::Record> {
                           if (*sent == 1000) throw std::runtime_error("disk I/O error");
                           ++*sent;
                           return csv::Record{std::to_string(*sent), std::string(100, 'x')};
                         },
                         "sales_export db error: {}");
  });
  app.get("/whole.csv", [](web::Request&) {
    auto sent = std::make_shared<int>(0);
    return csv::download("y.csv", {"n"},
                         [sent]() -> std::optional<csv::Record> {
                           if (*sent == 3000) return std::nullopt;
                           return csv::Record{std::to_string(++*sent)};
                         },
                         "audit_export db error: {}");
  });
  app.get("/empty.csv", [](web::Request&) {
    return csv::download("z.csv", {"n"},
                         []() -> std::optional<csv::Record> { throw std::runtime_error("locked"); },
                         "audit_export db error: {}");
  });
  web::Server server(app);
  ASSERT_TRUE(server.bind("127.0.0.1", 0));
  server.start();
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  const auto fetch = [&](const std::string& path) {
    return taluvex::command::run({"curl", "-sS", "--max-time", "20", base + path},
                                 {.timeout = std::chrono::seconds(30), .input = ""});
  };
  const taluvex::command::Result cut = fetch("/export.csv");
  EXPECT_FALSE(cut.ok());
  EXPECT_EQ(cut.exit_code, 18) << cut.err;  // partial file: the transfer ended short
  EXPECT_GT(cut.out.size(), 64U * 1024);     // the chunks sent before the failure arrived

  const taluvex::command::Result whole = fetch("/whole.csv");
  ASSERT_TRUE(whole.ok()) << whole.message();
  EXPECT_TRUE(whole.out.starts_with("n\r\n1\r\n2\r\n"));
  EXPECT_TRUE(whole.out.ends_with("\r\n2999\r\n3000\r\n"));

  const taluvex::command::Result empty = fetch("/empty.csv");
  ASSERT_TRUE(empty.ok()) << empty.message();
  EXPECT_EQ(empty.out, "n\r\n");
}

class Plans : public taluvex::testing::StateDbTest {};

std::string plan_of(const std::string& sql, int params) {
  SQLite::Database conn = taluvex::db::open_db(true);
  SQLite::Statement q(conn, "EXPLAIN QUERY PLAN " + sql);
  for (int i = 1; i <= params; ++i) q.bind(i, 1);
  std::string plan;
  while (q.executeStep()) plan += q.getColumn("detail").getString() + "\n";
  return plan;
}

TEST_F(Plans, TheListTabsAndSalesReadTheirIndexes) {
  taluvex::admin::init_sale_ts_index();
  namespace vp = taluvex::admin::vouchers;
  // The offset is skipped on an index that holds both keys: no row is read for it and no sort
  // of the matches (only the page's rows are sorted again once read by code).
  vp::Where all;
  const std::string all_plan = plan_of(vp::list_sql(all), 2);
  EXPECT_NE(all_plan.find("SCAN vouchers USING COVERING INDEX idx_vouchers_created"),
            std::string::npos) << all_plan;
  vp::Where tab;
  tab.conditions.emplace_back("status = ?");
  tab.params.emplace_back("active");
  const std::string tab_plan = plan_of(vp::list_sql(tab), 3);
  EXPECT_NE(tab_plan.find("SEARCH vouchers USING COVERING INDEX idx_vouchers_status_created (status=?)"),
            std::string::npos) << tab_plan;
  for (const std::string& plan : {all_plan, tab_plan}) {
    EXPECT_NE(plan.find("SEARCH vouchers USING INDEX sqlite_autoindex_vouchers_1 (code=?)"),
              std::string::npos) << plan;
    EXPECT_EQ(plan.find("TEMP B-TREE"), plan.rfind("TEMP B-TREE")) << plan;
  }
  const auto s = taluvex::admin::sales::statements("30d", "vend", 1'800'000'000);
  EXPECT_NE(plan_of(s.rows, 2).find("idx_vouchers_sale_ts"), std::string::npos);
  // The summary: the vouchers by sale time, each one's extensions by code, the extensions of
  // the range by time.
  const std::string summary = plan_of(s.summary, 4);
  for (const char* index : {"idx_vouchers_sale_ts", "idx_sale_records_extends", "idx_sale_records_ts"}) {
    EXPECT_NE(summary.find(index), std::string::npos) << index << "\n" << summary;
  }
  const auto extend = taluvex::admin::sales::statements("30d", "extend", 1'800'000'000);
  EXPECT_NE(plan_of(extend.rows, 1).find("idx_sale_records_ts"), std::string::npos);
}

}  // namespace
