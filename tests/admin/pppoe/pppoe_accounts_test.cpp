// The PPPoE account posts against a real state database: the form's unit conversions, the
// store's refusals passed on as codes (never its database text, never a password), the reload
// only after a change, and the page's display values.
#include "admin/pppoe/accounts.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>
#include <vector>

#include "admin/frame/audit.hpp"
#include "admin/pppoe/page.hpp"
#include "common/subscribers/subscriber_accounts.hpp"
#include "network_fixture.hpp"

namespace pp = taluvex::admin::pppoe;
namespace net = taluvex::admin::network;
namespace sa = taluvex::subscriber_accounts;
using taluvex::testing::audit_rows;
using taluvex::testing::LogCapture;

namespace {

// Drives the PPPoE account handlers the way the page's routes do, with a caller, a form of raw
// texts and a reload callback, then checks the returned flash or error code against the account
// store, the audit log and the captured log. The conversions for caps and dates are tested first
// without a database, as the handlers depend on their results and on which exception they throw.
// The fixture's reload only counts its calls, so a test can prove that a refused post triggered
// none. The last test covers the read side, where stored accounts become display texts.
const net::Caller OPERATOR{"10.0.10.50"};
// The word Secret in it matters: the audit check further down searches for that part alone, which
// also covers the replacement password New-Secret.
const std::string SECRET = "Alice-Secret-9";

bool has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

class PppoeAccounts : public taluvex::testing::StateDbTest {
 protected:
  // The base class sets up the state database first; the account and audit tables are then created
  // in it.
  void SetUp() override {
    StateDbTest::SetUp();
    sa::init();
    taluvex::admin::audit::init_audit_log();
  }
  // The lambda captures the fixture and touches the counter only when called, so it does not
  // matter that reloads is declared after it.
  pp::Reload reload = [this] { ++reloads; };
  int reloads = 0;
};

pp::AccountForm form(std::string_view user, std::string_view password, std::string_view down = "0",
                     std::string_view up = "0", std::string_view date = "") {
  return {user, password, down, up, date};
}

}  // namespace

// One Mbps is 1000 kbps, and the result is rounded: 0.0639 gives 63.9 and so 64, while the halves
// 0.5 and 64.5 come out as 0 and 64. Negative input becomes 0, which the page shows as Unlimited.
// A finite but huge 1e30 is held at INT64_MAX. Range limits are not applied here: 0.05 converts to
// 50, although an account with that cap is refused.
TEST(PppoeUnits, CapsInMbpsBecomeKbps) {
  const struct {
    const char* typed;
    std::int64_t kbps;
  } cases[] = {{"", 0},          {" 0 ", 0},     {"-5", 0},         {"-inf", 0},
               {"0.0005", 0},    {"0.05", 50},   {"0.064", 64},     {"0.0639", 64},
               {"0.0645", 64},   {"2.5", 2500},  {"1e1", 10000},    {"+.5", 500},
               {"5.", 5000},     {"10000", 10000000},               {"1E-3", 1},
               {"1e-400", 0},    {"1e30", INT64_MAX}};
  for (const auto& c : cases) EXPECT_EQ(pp::mbps_to_kbps(c.typed), c.kbps) << c.typed;

  // Some of these, such as 0x10 and nan(1), are accepted by the C library's strtod, so the text
  // needs a stricter check than that parser gives.
  for (const char* bad : {"abc", "0x10", "1,000", "1_000", "5 Mbps", "--5", "e5", ".", "nan(1)"}) {
    EXPECT_THROW(pp::mbps_to_kbps(bad), sa::AccountError) << bad;
  }
  for (const char* infinite : {"inf", "Infinity", "nan", "1e400"}) {
    // Infinite and not-a-number values throw another type than malformed text. The handlers turn
    // that difference into separate answers: abc gives rate_invalid, inf gives server.
    EXPECT_THROW(pp::mbps_to_kbps(infinite), std::overflow_error) << infinite;
  }
}

TEST(PppoeUnits, DatesAreTheEndOfTheDayAtPlusEight) {
  EXPECT_EQ(pp::expiry_from_date(""), std::nullopt);
  // The last second of the day at UTC+8: 23:59:59 on 31 March there is 15:59:59 UTC, which is
  // 1743436799. One-digit months and days and blanks around the text are accepted.
  EXPECT_EQ(pp::expiry_from_date(" 2025-3-31 "), 1743436799);
  EXPECT_EQ(pp::expiry_from_date("2025-02-03"), pp::expiry_from_date("2025-2-3"));
  EXPECT_EQ(pp::expiry_from_date("2024-02-29"), 1709222399);
  for (const char* bad : {"2025-02-30", "2025-13-01", "0000-01-01", "25-3-31", "2025-3-31 10:00",
                          "2025/3/31", "2025-003-1", "31-03-2025"}) {
    // A day that does not exist is refused, not carried over, so 30 February never turns into a
    // date in March.
    EXPECT_THROW(pp::expiry_from_date(bad), sa::AccountError) << bad;
  }

  // The day shown is the day entered, whatever zone the box runs in.
  ::setenv("TZ", "America/New_York", 1);
  ::tzset();
  const struct {
    std::optional<std::int64_t> at;
    const char* shown;
  } shown[] = {{std::nullopt, ""},        {0, ""},
               {1743436799, "2025-03-31"}, {1743436800, "2025-04-01"},
               {-1, "1970-01-01"},         {253402271999, "9999-12-31"}, {253402300800 + 86400, ""}};
  // One second past 1743436799 already shows as 1 April. Zero and no value both show nothing, -1
  // falls on the morning of 1 January 1970 at UTC+8, and a time beyond the year 9999 shows nothing
  // either. The -7 only labels a failure message for the case without a value.
  for (const auto& c : shown) EXPECT_EQ(pp::date_str(c.at), c.shown) << c.at.value_or(-7);
  ::unsetenv("TZ");
  ::tzset();
}

TEST(PppoeUnits, CapsShownInMbps) {
  const struct {
    std::int64_t kbps;
    const char* shown;
  } cases[] = {{0, "Unlimited"},       {-3, "Unlimited"},      {5000, "5 Mbps"},
               {1500, "1.5 Mbps"},     {64, "0.064 Mbps"},     {10000000, "10000 Mbps"},
               {1234567, "1234.57 Mbps"}};
  for (const auto& c : cases) EXPECT_EQ(pp::rate_display(c.kbps), c.shown) << c.kbps;
}

TEST_F(PppoeAccounts, AddEditSuspendAndDelete) {
  EXPECT_EQ(pp::account_add(OPERATOR, form(" alice ", SECRET, "5", "1.5", "2025-3-31"), reload),
            net::flash("account_added"));
  // Found without the blanks typed around the name, so the handler stores it trimmed.
  const std::optional<sa::Account> alice = sa::get_account("alice");
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->down_kbps, 5000);
  EXPECT_EQ(alice->up_kbps, 1500);
  EXPECT_EQ(alice->expires_at, 1743436799);
  EXPECT_EQ(reloads, 1);
  // Only the name goes into the audit details; caps, expiry and password stay out.
  EXPECT_EQ(audit_rows().back().details, R"({"username": "alice"})");

  // An empty or blank password keeps the stored one; every edit rewrites caps and expiry.
  for (const char* kept : {"", "   "}) {
    EXPECT_EQ(pp::account_edit(OPERATOR, alice->id, form("ignored", kept, "", "2"), reload),
              net::flash("account_updated"));
  }
  // Read afresh, because alice is a copy taken before the edits.
  std::optional<sa::Account> edited = sa::get_by_id(alice->id);
  EXPECT_EQ(edited->password, SECRET);
  // The username sent with an edit has no effect; the account is chosen by its id alone.
  EXPECT_EQ(edited->username, "alice");
  EXPECT_EQ(edited->down_kbps, 0);
  EXPECT_EQ(edited->up_kbps, 2000);
  // The edit form carried no date, and that removes the earlier expiry instead of keeping it.
  EXPECT_EQ(edited->expires_at, std::nullopt);
  EXPECT_EQ(pp::account_edit(OPERATOR, alice->id, form("", "New-Secret"), reload),
            net::flash("account_updated"));
  EXPECT_EQ(sa::get_by_id(alice->id)->password, "New-Secret");

  EXPECT_EQ(pp::account_toggle(OPERATOR, alice->id, reload), net::flash("account_suspended"));
  EXPECT_EQ(sa::get_by_id(alice->id)->status, "suspended");
  // A toggle is audited with the state it led to, not the one it left.
  EXPECT_EQ(audit_rows().back().details, R"({"status": "suspended"})");
  EXPECT_EQ(pp::account_toggle(OPERATOR, alice->id, reload), net::flash("account_activated"));
  EXPECT_EQ(pp::account_delete(OPERATOR, alice->id, reload), net::flash("account_deleted"));
  EXPECT_EQ(audit_rows().back().details, R"({"username": "alice"})");
  // One reload for each accepted change: the add, three edits, two toggles and the delete make 7.
  EXPECT_EQ(reloads, 7);

  // Gone: every route answers not_found, and nothing is reloaded or audited.
  const std::size_t audited = audit_rows().size();
  EXPECT_EQ(pp::account_delete(OPERATOR, alice->id, reload), net::error("not_found"));
  EXPECT_EQ(pp::account_toggle(OPERATOR, alice->id, reload), net::error("not_found"));
  EXPECT_EQ(pp::account_edit(OPERATOR, alice->id, form("", ""), reload), net::error("not_found"));
  // A bad value still wins over the missing account.
  EXPECT_EQ(pp::account_edit(OPERATOR, alice->id, form("", "", "0.01"), reload),
            net::error("rate_invalid"));
  EXPECT_EQ(reloads, 7);
  EXPECT_EQ(audit_rows().size(), audited);
  for (const auto& row : audit_rows()) EXPECT_FALSE(has(row.details, "Secret")) << row.details;
}

TEST_F(PppoeAccounts, RefusalsPassOnTheStoresCodeAndChangeNothing) {
  ASSERT_EQ(pp::account_add(OPERATOR, form("bob", SECRET), reload), net::flash("account_added"));
  const std::int64_t bob = sa::get_account("bob")->id;
  // Adding bob has already caused one reload, so the count starts again for the refusals.
  reloads = 0;
  const std::size_t audited = audit_rows().size();
  LogCapture logs;
  const struct {
    pp::AccountForm form;
    const char* key;
  } adds[] = {
      {form("bob", SECRET), "username_taken"},
      {form("bo b", SECRET), "username_invalid"},
      {form("carol", "has space"), "password_invalid"},
      {form("carol", ""), "password_invalid"},
      {form("carol", "q\"uote"), "password_invalid"},
      {form("carol", SECRET, "0.05"), "rate_invalid"},
      {form("carol", SECRET, "0", "10001"), "rate_invalid"},
      {form("carol", SECRET, "abc"), "rate_invalid"},
      {form("carol", SECRET, "0x10"), "rate_invalid"},
      {form("carol", SECRET, "0", "0", "2025-02-30"), "expiry_invalid"},
      {form("carol", SECRET, "0", "0", "2025-02-03 10:00"), "expiry_invalid"},
      // The cap texts are read before the store sees the username.
      {form("bo b", SECRET, "abc"), "rate_invalid"},
      {form("carol", SECRET, "inf"), "server"},
  };
  // All cases share one database, so a case wrongly accepted would also show in the account count
  // below.
  for (const auto& c : adds) {
    EXPECT_EQ(pp::account_add(OPERATOR, c.form, reload), net::error(c.key)) << c.form.username;
  }
  const struct {
    pp::AccountForm form;
    const char* key;
  } edits[] = {
      {form("", " leading-blank"), "password_invalid"},
      {form("", SECRET, "0.0639", "0.01"), "rate_invalid"},
      {form("", SECRET, "0", "0", "2025-2-31"), "expiry_invalid"},
      {form("", SECRET, "nan"), "server"},
  };
  // In the second case 0.0639 rounds up to 64 and passes; the upload cap of 0.01, which is 10
  // kbps, causes the refusal.
  for (const auto& c : edits) {
    EXPECT_EQ(pp::account_edit(OPERATOR, bob, c.form, reload), net::error(c.key)) << c.form.password;
  }
  // Still only bob: none of the refused adds left a row for carol.
  EXPECT_EQ(sa::count(), 1);
  EXPECT_EQ(sa::get_by_id(bob)->password, SECRET);
  EXPECT_EQ(reloads, 0);
  EXPECT_EQ(audit_rows().size(), audited);
  EXPECT_TRUE(logs.contains("pppoe account add failed: "));
  EXPECT_TRUE(logs.contains("pppoe account edit failed: "));
  // The captured log lines are searched as well, since text from an exception is written there and
  // must not carry the submitted password.
  for (const std::string& line : logs.lines()) EXPECT_FALSE(has(line, SECRET)) << line;
}

// A trigger makes SQLite itself fail the statement, which stands for any database error that is
// not a refusal by the store's own rules.
TEST_F(PppoeAccounts, ADatabaseMessageIsNeverTheAnswer) {
  LogCapture logs;
  taluvex::testing::exec_sql(
      "CREATE TRIGGER refuse BEFORE INSERT ON subscriber_accounts "
      "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  EXPECT_EQ(pp::account_add(OPERATOR, form("carol", SECRET), reload), net::error("server"));
  // The database's words go to the log for the operator of the box, while the browser only gets
  // the code server.
  EXPECT_TRUE(logs.contains("pppoe account add failed: disk says no"));
  EXPECT_EQ(reloads, 0);

  // A delete the store refuses leaves the account able to dial: an error, no reload, no audit.
  taluvex::testing::exec_sql("DROP TRIGGER refuse");
  // Created through the store, not through the handler, so neither the reload count nor the audit
  // log moves and both can be checked for zero below. The insert trigger had to be dropped first,
  // or this would fail too.
  const std::int64_t dave = sa::create_account(std::string("dave"), SECRET).id;
  taluvex::testing::exec_sql(
      "CREATE TRIGGER keep BEFORE DELETE ON subscriber_accounts "
      "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  EXPECT_EQ(pp::account_delete(OPERATOR, dave, reload), net::error("server"));
  // The row must survive the failed delete, in step with the error that was returned.
  EXPECT_TRUE(sa::get_by_id(dave));
  EXPECT_EQ(reloads, 0);
  EXPECT_TRUE(audit_rows().empty());
}

TEST_F(PppoeAccounts, ThePageShowsEveryAccountButNoPassword) {
  // A fixed time is passed in, so the expiry results do not depend on the clock of the machine.
  const std::int64_t now = 1779000000;
  sa::create_account(std::string("old"), SECRET, std::int64_t{64}, std::int64_t{0}, now);
  sa::create_account(std::string("new"), SECRET, std::int64_t{0}, std::int64_t{1500});
  const nlohmann::json page = pp::page_context(false, now);
  EXPECT_EQ(page["title"], "PPPoE \u2014 Taluvex Admin");
  EXPECT_EQ(page["current_page"], "pppoe");
  // ASSERT, because the next lines index both entries. The account created second, new, is listed
  // first.
  ASSERT_EQ(page["accounts"].size(), 2u);
  const nlohmann::json& first = page["accounts"][0];
  const nlohmann::json& second = page["accounts"][1];
  EXPECT_EQ(first["username"], "new");
  EXPECT_EQ(first["up_disp"], "1.5 Mbps");
  EXPECT_EQ(first["down_disp"], "Unlimited");
  EXPECT_EQ(first["expiry_date"], "");
  EXPECT_EQ(first["expired"], false);
  EXPECT_EQ(second["down_disp"], "0.064 Mbps");
  EXPECT_EQ(second["expired"], true);  // expires_at equal to now
  EXPECT_EQ(second["expiry_date"], pp::date_str(now));
  EXPECT_FALSE(has(page.dump(), SECRET));
  // Not only the value but the key is absent, so an empty password would be noticed too.
  EXPECT_FALSE(first.contains("password"));

  const nlohmann::json& cfg = page["cfg"];
  EXPECT_EQ(cfg["vlan_iface"], "eth0.100");
  EXPECT_EQ(cfg["server_ip"], "10.0.100.1");
  EXPECT_EQ(cfg["pool_start"], "10.0.100.10");
  EXPECT_EQ(cfg["dns"], "8.8.8.8, 1.1.1.1");
  EXPECT_EQ(cfg["service_active"], false);
  taluvex::testing::put_config("pppoe_max_sessions", "512");
  // The setting may ask for more sessions than there are addresses: a pool from .10 to .254 holds
  // 254 - 10 + 1 = 245. The usable number is capped at that, while max_sessions keeps the 512 as
  // configured.
  EXPECT_EQ(pp::read_config(true).usable_sessions, 245);
  EXPECT_EQ(pp::read_config(true).max_sessions, 512);
}
