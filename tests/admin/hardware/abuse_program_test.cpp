// The abuse page and its posts against the real admin over HTTP: the event log's paging for
// every kind of offset, an unlock, a reset and a manual lock each with its rows, the posts'
// refusals, and a database that refuses the write.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "admin/frame/password.hpp"
#include "common/base/clock.hpp"
#include "program.hpp"

namespace taluvex::admin::testing {
namespace {

using taluvex::testing::count_rows;
using taluvex::testing::exec_sql;

// Sends HTTP requests to a running admin as the signed-in owner and checks what they leave in the
// throttle table, the abuse log and the audit log. SetUp stores the password hash before it starts
// the admin, then signs in and keeps the cookie that page and send attach. The tests also write
// rows straight into the database the admin uses, and read the results back from it. Signing in
// leaves an audit row of its own, so audit counts start at one.
class AbuseProgram : public AdminProgram {
 protected:
  void SetUp() override {
    AdminProgram::SetUp();
    set_up_box(password::hash_password("owner pass"));
    start();
    cookie_ = sign_in("password=owner+pass");
  }

  Answer page(const std::string& query = "") {
    return ask(get("/abuse" + query, with_cookie(cookie_)));
  }
  Answer send(const std::string& path, const std::string& form) {
    return ask(post(path, form, with_cookie(cookie_)));
  }

  // Gives the first column of the first row as text. A query that finds no row throws, which fails
  // the test. The connection is opened anew for each call and closed on return.
  static std::string one(const std::string& sql) {
    SQLite::Database conn = db::open_db(true);
    return conn.execAndGet(sql).getString();
  }

  std::string cookie_;
};

TEST_F(AbuseProgram, TheLogIsPagedFromAnyOffsetItIsGiven) {
  // The time rises with i, and i is also the last byte of the MAC in hex, so a row can be
  // recognised on the page: 1 is 01, 20 is 14, 120 is 78. Values below 16 need the extra zero.
  for (int i = 1; i <= 120; ++i) {
    exec_sql(
        "INSERT INTO abuse_log (ts_unix, key, event, fail_count, locked_until_unix, actor) "
        "VALUES (" +
        std::to_string(1'700'000'000 + i) + ", 'mac:aa:bb:cc:dd:ee:" + (i < 16 ? "0" : "") +
        fmt::format("{:x}", i) + "', 'locked', 3, 0, 'system')");
  }
  struct Case {
    std::string query;
    std::string range;
  };
  // A page holds 50 events. An offset that is empty, negative or not a whole number falls back to
  // the first page, while one past the end gets a page that says so instead of an error.
  const std::vector<Case> cases = {
      {"", "Events 1 to 50 of 120"},
      {"?offset=", "Events 1 to 50 of 120"},
      {"?offset=abc", "Events 1 to 50 of 120"},
      {"?offset=-5", "Events 1 to 50 of 120"},
      {"?offset=2.5", "Events 1 to 50 of 120"},
      {"?offset=100", "Events 101 to 120 of 120"},
      {"?offset=500", "No events on this page (120 in all)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Answer answer = page(c.query);
    ASSERT_EQ(answer.status, 200) << answer.head;
    EXPECT_NE(answer.body.find(c.range), std::string::npos) << answer.body;
  }
  // Offset 100 holds the 20 oldest rows, newest first: the oldest is the page's last. The log
  // names each device by its MAC.
  const Answer tail = page("?offset=100");
  // Newest first, offset 100 skips rows 120 down to 21 and leaves 20 down to 1. So 14 (row 20)
  // comes before 01, and 15 (row 21) belongs to the page before.
  const std::size_t newest = tail.body.find("MAC aa:bb:cc:dd:ee:14");
  const std::size_t oldest = tail.body.find("MAC aa:bb:cc:dd:ee:01");
  ASSERT_NE(newest, std::string::npos);
  ASSERT_NE(oldest, std::string::npos);
  EXPECT_LT(newest, oldest);
  EXPECT_EQ(tail.body.find("MAC aa:bb:cc:dd:ee:15"), std::string::npos);
  // The newer link goes back one page, 100 - 50 = 50. No rows follow these, so there must be no
  // older link.
  EXPECT_NE(tail.body.find("href=\"/abuse?offset=50\""), std::string::npos) << "newer";
  EXPECT_EQ(tail.body.find("id=\"log-older\""), std::string::npos);
}

TEST_F(AbuseProgram, UnlockResetAndManualLockEachLeaveTheirRows) {
  const std::int64_t now = clock::now_unix();
  // The values go in by position, so these inserts depend on the column order of the table. The
  // first device is locked for ten more minutes; the second has one failure and no lock.
  exec_sql("INSERT INTO abuse_throttle VALUES ('mac:11:22:33:44:55:66', 3, " + std::to_string(now) +
           ", " + std::to_string(now + 600) + ", 1)");
  exec_sql("INSERT INTO abuse_throttle VALUES ('ip:10.0.10.77', 1, " + std::to_string(now) +
           ", 0, 0)");
  const Answer listed = page("?flash=unlocked");
  EXPECT_NE(listed.body.find("Customer unlocked."), std::string::npos);
  EXPECT_NE(listed.body.find("mac:11:22:33:44:55:66"), std::string::npos);
  EXPECT_NE(listed.body.find("ip:10.0.10.77"), std::string::npos);

  // In a form a plus sign is a blank and %3A a colon, so this key arrives with a blank at each end
  // and must still match its row.
  EXPECT_EQ(send("/abuse/unlock", "key=+mac%3A11%3A22%3A33%3A44%3A55%3A66+").location(),
            "/abuse?flash=unlocked");
  EXPECT_EQ(send("/abuse/reset", "key=ip%3A10.0.10.77").location(), "/abuse?flash=reset");
  // No such key is stored, yet the answer is the same as for a real unlock. The difference shows
  // in the audit row, found 0, and in the abuse log, which gets no entry for it.
  EXPECT_EQ(send("/abuse/unlock", "key=mac%3A00%3A00%3A00%3A00%3A00%3A01").location(),
            "/abuse?flash=unlocked");
  EXPECT_EQ(count_rows("abuse_throttle"), 0);

  EXPECT_EQ(send("/abuse/manual-lock", "identifier=AA%3ABB%3ACC%3ADD%3AEE%3AFF&lock_minutes=30")
                .location(),
            "/abuse?flash=manual_lock");
  // Read from the table because the admin sets the time in its own process, a little after now was
  // taken; the check below is therefore a lower bound. The same value must then appear in the
  // audit row.
  const std::int64_t until = std::stoll(
      one("SELECT locked_until_unix FROM abuse_throttle WHERE key = 'mac:aa:bb:cc:dd:ee:ff'"));
  EXPECT_GE(until, now + std::int64_t{30} * 60);
  // A reset is logged as "unlocked" too, so the abuse log does not tell the two apart; the audit
  // rows do, as abuse.unlock and abuse.reset.
  EXPECT_EQ(one("SELECT group_concat(event || ' ' || key || ' ' || actor, ', ') FROM "
                "(SELECT * FROM abuse_log ORDER BY id)"),
            "unlocked mac:11:22:33:44:55:66 owner, unlocked ip:10.0.10.77 owner, "
            "manual_lock mac:aa:bb:cc:dd:ee:ff owner");

  const std::vector<std::string> rows = audit_rows();
  ASSERT_EQ(rows.size(), 5u);  // the sign-in first
  EXPECT_EQ(rows[1], "abuse.unlock|{\"found\": 1}|10.0.10.50");
  EXPECT_EQ(rows[2], "abuse.reset|{\"found\": 1}|10.0.10.50");
  EXPECT_EQ(rows[3], "abuse.unlock|{\"found\": 0}|10.0.10.50");
  EXPECT_EQ(rows[4], "abuse.manual_lock|{\"lock_minutes\": 30, \"locked_until_unix\": " +
                         std::to_string(until) + "}|10.0.10.50");
  const Answer locked = page();
  EXPECT_NE(locked.body.find("mac:aa:bb:cc:dd:ee:ff"), std::string::npos);
}

TEST_F(AbuseProgram, PostsRefuseBadFieldsAndChangeNothing) {
  struct Case {
    std::string path;
    std::string form;
    std::string location;
  };
  // "key=+++" is three blanks and counts as no target, like a missing key. The row with an empty
  // identifier and 0 minutes is wrong in both fields and must be answered for the identifier.
  const std::vector<Case> cases = {
      {"/abuse/unlock", "key=+++", "/abuse?error=no_target"},
      {"/abuse/reset", "", "/abuse?error=no_target"},
      {"/abuse/manual-lock", "identifier=10.0.10.256&lock_minutes=30",
       "/abuse?error=bad_identifier"},
      {"/abuse/manual-lock", "identifier=010.0.10.5&lock_minutes=30",
       "/abuse?error=bad_identifier"},
      {"/abuse/manual-lock", "identifier=aa-bb-cc-dd-ee-ff&lock_minutes=30",
       "/abuse?error=bad_identifier"},
      {"/abuse/manual-lock", "identifier=&lock_minutes=0", "/abuse?error=bad_identifier"},
      {"/abuse/manual-lock", "identifier=10.0.10.5&lock_minutes=1441", "/abuse?error=bad_duration"},
      {"/abuse/manual-lock", "identifier=10.0.10.5&lock_minutes=2.5", "/abuse?error=bad_duration"},
      {"/abuse/manual-lock", "identifier=10.0.10.5&lock_minutes=ten", "/abuse?error=bad_duration"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(send(c.path, c.form).location(), c.location) << c.path << " " << c.form;
  }
  // Counted after all the refusals, so a single stray write by one of them fails here.
  EXPECT_EQ(count_rows("abuse_throttle"), 0);
  EXPECT_EQ(count_rows("abuse_log"), 0);
  EXPECT_EQ(audit_rows().size(), 1u);  // the sign-in alone
  const Answer shown = page("?error=bad_identifier");
  EXPECT_NE(shown.body.find("Identifier must be a MAC (aa:bb:cc:dd:ee:ff) or IPv4 (10.0.10.x)."),
            std::string::npos);
  // Sent without the cookie: the post is turned away to the sign-in page although its key is well
  // formed.
  EXPECT_EQ(ask(post("/abuse/unlock", "key=ip%3A10.0.10.5")).location(), "/login");
}

TEST_F(AbuseProgram, AWriteTheDatabaseRefusesIsAServerErrorWithoutAnAuditRow) {
  // Stored before the triggers exist, since the insert trigger would abort this statement as well.
  exec_sql("INSERT INTO abuse_throttle VALUES ('ip:10.0.10.9', 2, 1, 0, 0)");
  // Insert, update and delete are all blocked, so the three posts fail whichever of these
  // statements they use to change the table.
  exec_sql(
      "CREATE TRIGGER no_insert BEFORE INSERT ON abuse_throttle BEGIN SELECT RAISE(ABORT, 'no'); "
      "END; CREATE TRIGGER no_update BEFORE UPDATE ON abuse_throttle BEGIN "
      "SELECT RAISE(ABORT, 'no'); END; CREATE TRIGGER no_delete BEFORE DELETE ON abuse_throttle "
      "BEGIN SELECT RAISE(ABORT, 'no'); END;");
  EXPECT_EQ(send("/abuse/manual-lock", "identifier=10.0.10.9&lock_minutes=5").location(),
            "/abuse?error=server");
  EXPECT_EQ(send("/abuse/unlock", "key=ip%3A10.0.10.9").location(), "/abuse?error=server");
  EXPECT_EQ(send("/abuse/reset", "key=ip%3A10.0.10.9").location(), "/abuse?error=server");
  EXPECT_EQ(audit_rows().size(), 1u);
  EXPECT_EQ(count_rows("abuse_log"), 0);
  // The row still has its 2 failures and no lock, so the failed posts left it as it was.
  EXPECT_EQ(one("SELECT fail_count || ' ' || locked_until_unix FROM abuse_throttle"), "2 0");
  // The admin is a separate process, so its log line may arrive after the HTTP answer; hence a
  // wait and not a plain search of the output.
  EXPECT_TRUE(admin_->wait_for("abuse.manual_lock failed for ip:10.0.10.9"));
}

}  // namespace
}  // namespace taluvex::admin::testing
