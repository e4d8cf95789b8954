// The audit log over the real state database: the table's creation, the exact details text,
// the row of each action, and the failures that only log.
#include "admin/frame/audit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/base/db.hpp"
#include "support.hpp"

namespace audit = taluvex::admin::audit;
namespace db = taluvex::db;
namespace fs = std::filesystem;
using taluvex::testing::exec_sql;
using taluvex::testing::LogCapture;

namespace {

// The four nullable columns are optionals so a test can tell SQL NULL from an empty string.
// Members follow the SELECT order in rows(), which fills them by position; a change to one needs
// the same change to the other.
struct Row {
  std::int64_t id;
  std::int64_t ts_unix;
  std::string actor;
  std::string action;
  std::optional<std::string> target_kind;
  std::optional<std::string> target_id;
  std::optional<std::string> details_json;
  std::optional<std::string> ip;
};

// NULL has to be asked for first, since getString() on a NULL column gives an empty string and
// would hide the difference.
std::optional<std::string> text_or_null(const SQLite::Column& c) {
  return c.isNull() ? std::nullopt : std::optional<std::string>(c.getString());
}

// Each call opens its own connection, so it sees only what audit_log() has committed. Ordering by
// id gives insertion order, which the tests rely on when they index the result.
std::vector<Row> rows() {
  SQLite::Database conn = db::open_db(true);
  SQLite::Statement q(conn,
                      "SELECT id, ts_unix, actor, action, target_kind, target_id, details_json, "
                      "ip FROM audit_log ORDER BY id");
  std::vector<Row> out;
  while (q.executeStep()) {
    out.push_back({q.getColumn(0).getInt64(), q.getColumn(1).getInt64(), q.getColumn(2).getString(),
                   q.getColumn(3).getString(), text_or_null(q.getColumn(4)),
                   text_or_null(q.getColumn(5)), text_or_null(q.getColumn(6)),
                   text_or_null(q.getColumn(7))});
  }
  return out;
}

class Audit : public taluvex::testing::StateDbTest {
 protected:
  // The base set-up runs first, so the table is created in the database state it prepares.
  void SetUp() override {
    StateDbTest::SetUp();
    audit::init_audit_log();
  }
};

}  // namespace

TEST(AuditDetails, WritesTheExactText) {
  const struct Case {
    audit::Details details;
    std::optional<std::string> text;
  } cases[] = {
      {{}, std::nullopt},  // never "{}"
      {{{"success", true}}, R"({"success": true})"},
      {{{"mac", ""}, {"prior_status", "active"}}, R"({"mac": "", "prior_status": "active"})"},
      {{{"line", 12}, {"value", 1}, {"duration_secs", 2.0}, {"ok", false}, {"error", nullptr}},
       R"({"line": 12, "value": 1, "duration_secs": 2.0, "ok": false, "error": null})"},
      {{{"name", "Pis\u00e2 \u20b15 \"promo\""}, {"ratio", 0.5}, {"big", std::int64_t{1} << 40}},
       "{\"name\": \"Pis\u00e2 \u20b15 \\\"promo\\\"\", \"ratio\": 0.5, \"big\": 1099511627776}"},
      {{{"z", 1}, {"a", 2}}, R"({"z": 1, "a": 2})"},  // the caller's order, not sorted
      {{{"absent", std::optional<std::string>()}, {"present", std::optional<std::string>("x")}},
       R"({"absent": null, "present": "x"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(audit::details_json(c.details), c.text);
  // JSON has no form for NaN, so the formatter throws; audit_log() turns such a failure into a
  // warning, as the infinity case below shows.
  EXPECT_THROW(audit::details_json({{"x", std::nan("")}}), std::domain_error);
}

TEST_F(Audit, CreatesItsTableOnce) {
  audit::init_audit_log();  // again: nothing changes
  SQLite::Database conn = db::open_db(true);
  // Matching on tbl_name finds the table together with its indexes, so a duplicate or missing
  // index would show too.
  SQLite::Statement q(conn,
                      "SELECT name FROM sqlite_master WHERE tbl_name = 'audit_log' ORDER BY name");
  std::vector<std::string> names;
  while (q.executeStep()) names.push_back(q.getColumn(0).getString());
  EXPECT_EQ(names, (std::vector<std::string>{"audit_log", "idx_audit_log_action",
                                             "idx_audit_log_ts"}));
}

TEST_F(Audit, WritesOneRowPerAction) {
  // The four calls vary the target id: {} is stored as NULL, the integer 0 as the text "0", and ""
  // stays an empty string. The last call leaves out id and details, and both default to nothing.
  audit::audit_log("10.0.10.50", "auth.login", "auth", {}, {{"success", true}});
  audit::audit_log(std::nullopt, "rate.toggle", "rate", 0, {{"active", false}});
  audit::audit_log("10.0.10.51", "voucher.revoke", "voucher", "",
                   {{"mac", "aa:bb:cc:dd:ee:ff"}, {"prior_status", "active"}});
  audit::audit_log("10.0.10.51", "auth.logout", "auth");
  const std::vector<Row> got = rows();
  // An ASSERT, because the indexing below would run past the end of a shorter result.
  ASSERT_EQ(got.size(), 4u);
  const std::int64_t now = static_cast<std::int64_t>(StateDbTest::PINNED_AT);
  EXPECT_EQ(got[0].ts_unix, now);
  // No call passes an actor; audit_log() supplies it.
  EXPECT_EQ(got[0].actor, "owner");
  EXPECT_EQ(got[0].action, "auth.login");
  EXPECT_EQ(got[0].target_kind, "auth");
  EXPECT_EQ(got[0].target_id, std::nullopt);
  EXPECT_EQ(got[0].details_json, R"({"success": true})");
  EXPECT_EQ(got[0].ip, "10.0.10.50");
  EXPECT_EQ(got[1].target_id, "0");
  EXPECT_EQ(got[1].ip, std::nullopt);  // a request without a client address still counts
  EXPECT_EQ(got[2].target_id, "");
  EXPECT_EQ(got[3].details_json, std::nullopt);
  // Starts at 1 because each row is compared with the one before it. With equal timestamps, only
  // the id tells the order.
  for (std::size_t i = 1; i < got.size(); ++i) {  // one second, kept in order by id
    EXPECT_EQ(got[i].ts_unix, now);
    EXPECT_GT(got[i].id, got[i - 1].id);
  }
}

TEST_F(Audit, AFailedWriteIsOnlyAWarning) {
  LogCapture logs;
  // Infinity makes the details fail before anything is inserted, so the warning names the
  // offending key and the table stays empty.
  audit::audit_log("10.0.10.50", "system.gpio-test", "gpio", {},
                   {{"duration_secs", std::numeric_limits<double>::infinity()}});
  EXPECT_TRUE(logs.contains("audit_log failed for action=system.gpio-test: detail duration_secs "
                            "is not a finite number"));
  EXPECT_TRUE(rows().empty());

  // Now the details are fine and the insert itself fails. rows() cannot be used after this, as its
  // own SELECT needs the table.
  exec_sql("DROP TABLE audit_log");
  audit::audit_log("10.0.10.50", "auth.logout", "auth");
  EXPECT_TRUE(logs.contains("audit_log failed for action=auth.logout: no such table: audit_log"));
  EXPECT_EQ(logs.levels().back(), "WARNING");
}

TEST_F(Audit, AFailedCreationIsOnlyAWarning) {
  const fs::path dir = fs::path(db::DB_PATH).parent_path();
  // Moving the whole directory away leaves no place where the database could be opened or created.
  fs::rename(dir, dir.string() + ".away");
  LogCapture logs;
  audit::init_audit_log();
  // Put back before the check, so the database is in its usual place for whatever runs next.
  fs::rename(dir.string() + ".away", dir);
  EXPECT_EQ(logs.count("init_audit_log failed: "), 1u);
}
