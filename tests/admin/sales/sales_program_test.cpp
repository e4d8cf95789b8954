// The sales desk of the real program over HTTP with a signed-in client: the voucher list and
// its actions, the rate table, the sales and audit pages with their downloads, coin
// collections and the sales sync page, with the real authorized set, and a second writer on
// the same rows where it matters (in-process where a seam must hold a handler).
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "admin/frame/password.hpp"
#include "admin/sales/vouchers_print.hpp"
#include "admin/sales/vouchers_seams.hpp"
#include "common/firewall/nft_fixture.hpp"
#include "common/lan/remote_vendos.hpp"
#include "common/records/cashbox_ledger.hpp"
#include "common/records/host_tree.hpp"
#include "common/records/report_log.hpp"
#include "common/records/sale_records.hpp"
#include "common/records/tlx_id.hpp"
#include "in_process.hpp"
#include "program.hpp"

namespace {

using namespace taluvex::admin::testing;
namespace nf = taluvex::testing::nft_fixture;
using taluvex::testing::count_rows;
using taluvex::testing::exec_sql;
using taluvex::testing::put_config;

// Ends with its own line break because the cookie header is appended straight after it.
constexpr const char* SAME_SITE = "Origin: http://10.0.10.1:8080\r\n";

// The tests fill this by position, as in {"AB12CD34", "active", mac, 10}, so a new field belongs
// at the end: one put in between would shift the values of the existing rows. The defaults give an
// unpaid, never used voucher whose deadline lies decades ahead.
struct V {
  std::string code;
  std::string status = "pending";
  std::string mac = "";
  std::int64_t created_at = 1000;
  std::string source = "vend";
  std::int64_t paid_pesos = 0;
  std::int64_t minutes_total = 60;
  std::optional<std::int64_t> first_used_at = std::nullopt;
  std::int64_t expires_at = 4000000000;
};

// The order must match the column list in vouchers() below. Validity is fixed at 120 minutes and
// paid_coins at 0; a test that needs others updates the row afterwards. The texts are not escaped,
// so a single quote in one would break the statement.
std::string values_of(const V& v) {
  return "('" + v.code + "', '" + v.mac + "', " + std::to_string(v.minutes_total) + ", 120, " +
         std::to_string(v.created_at) + ", " +
         (v.first_used_at ? std::to_string(*v.first_used_at) : "NULL") + ", " +
         std::to_string(v.expires_at) + ", '" + v.status + "', '" + v.source + "', " +
         std::to_string(v.paid_pesos) + ", 0)";
}

// The codes of the cards on a printed sheet, in their order.
std::vector<std::string> cards(const std::string& body) {
  // Static, so it is compiled once, and named, because the iterator keeps a pointer to the
  // expression and needs it to outlive the loop.
  static const std::regex code("<div class=\"code\">([^<]*)</div>");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(body.begin(), body.end(), code);
       it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

// The rows in one statement.
void vouchers(const std::vector<V>& rows) {
  // One statement means all the rows or none. The list must not be empty: the SQL would then end
  // after VALUES and not parse.
  std::string values;
  for (const V& v : rows) values += (values.empty() ? "" : ", ") + values_of(v);
  exec_sql(
      "INSERT INTO vouchers(code, mac, minutes_total, validity_minutes, created_at, "
      "first_used_at, expires_at, status, source, paid_pesos, paid_coins) VALUES " +
      values);
}

void voucher(const V& v) { vouchers({v}); }

// count rows named prefix + 1000000 + i, made by row(i).
std::vector<V> numbered(const std::string& prefix, int count,
                        const std::function<V(std::string, int)>& row) {
  // Counting from 1000000 keeps the codes equally long, so their text order is their number order:
  // prefix P and 120 rows give P1000000 to P1000119.
  std::vector<V> out;
  for (int i = 0; i < count; ++i) out.push_back(row(prefix + std::to_string(1000000 + i), i));
  return out;
}

// The first column of the first row as text. No row and a NULL both give the empty string. The
// connection is its own, so it sees what has been committed, not what a writer still holds open.
std::string scalar(const std::string& sql) {
  SQLite::Database conn = taluvex::db::open_db(true);
  SQLite::Statement q(conn, sql);
  return q.executeStep() && !q.getColumn(0).isNull() ? q.getColumn(0).getString() : "";
}

// The codes of the voucher rows of a page, in order.
std::vector<std::string> codes_on(const std::string& body) {
  // The attribute is taken as the page writes it, with no HTML unescaping.
  static const std::regex row("<tr data-code=\"([^\"]*)\">");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(body.begin(), body.end(), row); it != std::sregex_iterator();
       ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

bool has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// A text search in nft's listing, which prints MACs in lower case, so the argument has to be lower
// case even where a voucher stores its MAC in capitals.
bool authorized(const std::string& mac) {
  return has(nf::host({"nft", "list", "set", "inet", "taluvex", "authorized_macs"}).out, mac);
}

// SetUp prepares the box but does not start the program, so a test first writes its rows, triggers
// or settings and then calls sign_in_and_start. That call fills cookie_, which get_signed and
// post_signed send; before it they would ask without a session. The sign-in leaves an audit row of
// its own, which the tests that count audit rows include.
class SalesProgram : public AdminProgram {
 protected:
  void SetUp() override {
    AdminProgram::SetUp();
    set_up_box(taluvex::admin::password::hash_password("owner pass 1"));
    // Done here and not left to the program, because some tests insert audit rows before it
    // starts.
    taluvex::admin::audit::init_audit_log();
    // The identifier that an extension's sale is stamped with; the test of a sale without one
    // removes this file again.
    taluvex::testing::write_file("/etc/taluvex/tlx_id", "TLX-0A1B2C-3D4E5F\n");
  }
  // The environment is the program's, not the test's: a TZ given here moves the program's midnight
  // while the test computes its own.
  void sign_in_and_start(const std::map<std::string, std::string>& env = {}) {
    start(env);
    cookie_ = sign_in("password=owner+pass+1");
  }
  Answer get_signed(const std::string& target) { return ask(get(target, with_cookie(cookie_))); }
  Answer post_signed(const std::string& target, const std::string& form = "") {
    return ask(post(target, form, SAME_SITE + with_cookie(cookie_)));
  }
  std::string cookie_;
};

TEST_F(SalesProgram, TheVoucherListFiltersSearchesAndPages) {
  // Created at 10, 11, 12 and 13, so that newest first is a definite order. Searching for ab12
  // matches the codes AB12CD34 and AB129999 and the end of XY000001's MAC, but not QQ000003.
  voucher({"AB12CD34", "active", "aa:bb:cc:00:00:01", 10});
  voucher({"XY000001", "active", "aabbccddab12", 11});  // a MAC stored bare
  voucher({"QQ000003", "expired", "aa:bb:cc:00:00:03", 12});
  voucher({"AB129999", "paused", "", 13});
  // With one created_at for 120 rows, time alone does not order them: without a second sort key
  // two pages could repeat a code and miss another.
  vouchers(numbered("P", 120, [](std::string code, int) {  // one batch's created_at
    return V{std::move(code), "pending", "", 2000};
  }));
  sign_in_and_start();

  // The tabs count the search's matches of every status; the filter picks the rows.
  const Answer searched = get_signed("/vouchers?q=+ab12+&status=ACTIVE");
  ASSERT_EQ(searched.status, 200) << searched.head;
  // The search text is trimmed and matched without regard to case, and the status is accepted in
  // capitals. XY000001, created at 11, comes before AB12CD34, created at 10.
  EXPECT_EQ(codes_on(searched.body), (std::vector<std::string>{"XY000001", "AB12CD34"}));
  // Three matches in all: two active, one paused. The expired tab says 0 although an expired
  // voucher exists, since that one does not match the search.
  for (const char* tab :
       {"value=\"all\" data-count=\"3\"", "value=\"active\" data-count=\"2\"",
        "value=\"paused\" data-count=\"1\"", "value=\"expired\" data-count=\"0\""}) {
    EXPECT_TRUE(has(searched.body, tab)) << tab;
  }

  // A batch of one created_at, paged by 50: every code once.
  std::set<std::string> seen;
  for (const int offset : {0, 50, 100}) {
    const std::vector<std::string> page =
        codes_on(get_signed("/vouchers?status=pending&offset=" + std::to_string(offset)).body);
    // 120 rows make pages of 50, 50 and 20. Together with the set of 120 codes below, this shows
    // that no code was repeated or left out.
    EXPECT_EQ(page.size(), offset == 100 ? 20U : 50U);
    seen.insert(page.begin(), page.end());
  }
  EXPECT_EQ(seen.size(), 120U);

  // Past the end: the last page with its rows; letters or a negative offset: the first page.
  const Answer past = get_signed("/vouchers?status=pending&offset=500");
  EXPECT_EQ(codes_on(past.body).size(), 20U);
  EXPECT_TRUE(has(past.body, "101&ndash;120 of 120")) << past.body;
  for (const char* odd : {"abc", "-5"}) {
    // 124 is the batch of 120 and the four single vouchers, as no status is given.
    EXPECT_TRUE(has(get_signed(std::string("/vouchers?offset=") + odd).body, "1&ndash;50 of 124"));
  }

  // Flash and error keys with their form flags; outside text only escaped.
  const Answer created = get_signed("/vouchers?flash=custom_created&code=%3Cb%3EX");
  EXPECT_TRUE(has(created.body, "Custom voucher issued.")) << created.body;
  EXPECT_TRUE(has(created.body, "&lt;b&gt;X")) << created.body;
  EXPECT_FALSE(has(created.body, "<b>X"));
  // The shelf life is a field of both forms, so both are opened for this error. A server error
  // belongs to neither, and both stay closed.
  const Answer shelf = get_signed("/vouchers?error=invalid_shelf");
  EXPECT_TRUE(has(shelf.body, "<details id=\"custom-form\" open>"));
  EXPECT_TRUE(has(shelf.body, "<details id=\"batch-form\" open>"));
  const Answer server = get_signed("/vouchers?error=server");
  EXPECT_TRUE(has(server.body, "Server error. Try again."));
  EXPECT_TRUE(has(server.body, "<details id=\"custom-form\">"));
  EXPECT_TRUE(has(server.body, "<details id=\"batch-form\">"));

  // Without a search the tabs show the counts the writes keep: another process's plain SQL
  // moves them as the admin's own writes do.
  exec_sql("UPDATE vouchers SET status = 'expired' WHERE code = 'AB12CD34'");
  exec_sql("DELETE FROM vouchers WHERE code = 'QQ000003'");
  const std::string after = get_signed("/vouchers").body;
  // Of the 124 one was deleted. XY000001 is the one still active, and the single expired voucher
  // is now AB12CD34, as QQ000003 is gone.
  for (const char* tab :
       {"value=\"all\" data-count=\"123\"", "value=\"active\" data-count=\"1\"",
        "value=\"expired\" data-count=\"1\"", "value=\"pending\" data-count=\"120\""}) {
    EXPECT_TRUE(has(after, tab)) << tab;
  }
}

TEST_F(SalesProgram, RevokeTakesTheDeviceOffUnlessAnotherSessionHoldsIt) {
  // A real set in the test's network namespace, so that authorized() reads what the program's own
  // nft calls leave there.
  nf::load_ruleset(nf::kSets);
  for (const char* mac : {"aa:bb:cc:00:00:01", "aa:bb:cc:00:00:02"}) {
    nf::host_ok({"nft", "add", "element", "inet", "taluvex", "authorized_macs",
                 std::string("{ ") + mac + " }"});
  }
  // The MAC is stored in capitals while the set holds it in lower case: the removal has to find
  // the element all the same.
  voucher({"ABCD2345", "active", "AA:BB:CC:00:00:01"});
  voucher({"SHARED01", "active", "aa:bb:cc:00:00:02"});
  // An active grant on the MAC of SHARED01. Revoking that voucher must leave the MAC in the set,
  // because the grant still gives the device access.
  exec_sql(
      "INSERT INTO guest_grants(vlan, ros_id, name, mac, client_ip, status, created_at, "
      "updated_at) VALUES (13, '*1', 'esp-13', 'aa:bb:cc:00:00:02', '10.0.13.150', "
      "'active', 1, 1)");
  voucher({"PEND0001", "pending"});
  voucher({"EXPD0001", "expired", "aa:bb:cc:00:00:09"});
  voucher({"REVK0001", "revoked"});
  sign_in_and_start();

  // The code in the path is trimmed and put in capitals before the lookup: " abcd2345 " finds
  // ABCD2345.
  EXPECT_EQ(post_signed("/vouchers/%20abcd2345%20/revoke").location(), "/vouchers?flash=revoked");
  EXPECT_EQ(scalar("SELECT status FROM vouchers WHERE code='ABCD2345'"), "revoked");
  EXPECT_FALSE(authorized("aa:bb:cc:00:00:01"));
  EXPECT_EQ(post_signed("/vouchers/SHARED01/revoke").location(), "/vouchers?flash=revoked");
  EXPECT_TRUE(authorized("aa:bb:cc:00:00:02"));
  // A pending voucher has no device yet, so there is nothing to take out of the set, but it can be
  // revoked.
  EXPECT_EQ(post_signed("/vouchers/PEND0001/revoke").location(), "/vouchers?flash=revoked");

  const struct Refusal {
    const char* code;
    const char* key;
    const char* status;
  } refusals[] = {{"NOPE0000", "not_found", ""},
                  {"EXPD0001", "already_expired", "expired"},
                  {"REVK0001", "already_revoked", "revoked"}};
  // A refusal names its reason and leaves the row as it was. For NOPE0000 there is no row, which
  // scalar() reports as the empty text.
  for (const Refusal& r : refusals) {
    EXPECT_EQ(post_signed(std::string("/vouchers/") + r.code + "/revoke").location(),
              std::string("/vouchers?error=") + r.key);
    EXPECT_EQ(scalar(std::string("SELECT status FROM vouchers WHERE code='") + r.code + "'"),
              r.status);
  }
  const std::string tabs = get_signed("/vouchers").body;
  // Four revoked: the three done here and REVK0001, which was so from the start. SHARED01 and
  // ABCD2345 were the active ones, PEND0001 the pending one.
  for (const char* tab : {"value=\"revoked\" data-count=\"4\"", "value=\"active\" data-count=\"0\"",
                          "value=\"pending\" data-count=\"0\""}) {
    EXPECT_TRUE(has(tabs, tab)) << tab;
  }
  const std::vector<std::string> audit = audit_rows();
  // The three refusals above wrote no audit row. The details keep the MAC as the voucher stored
  // it, in capitals, and say null where there was none.
  ASSERT_EQ(audit.size(), 4U);  // the sign-in, then three revokes
  EXPECT_EQ(audit[1],
            R"(voucher.revoke|{"mac": "AA:BB:CC:00:00:01", "prior_status": "active"}|10.0.10.50)");
  EXPECT_EQ(audit[3], R"(voucher.revoke|{"mac": null, "prior_status": "pending"}|10.0.10.50)");
}

// A device the firewall will not take out of the authorized set keeps its access: the voucher
// is revoked all the same, and the owner is told the device is still online.
TEST_F(SalesProgram, ARevokeTheFirewallRefusesSaysTheDeviceKeepsItsAccess) {
  // A set of addresses, not of MACs: nft refuses to delete a MAC from it.
  nf::load_ruleset("table inet taluvex {\n  set authorized_macs { type ipv4_addr; }\n}\n");
  voucher({"ABCD2345", "active", "aa:bb:cc:00:00:01"});
  sign_in_and_start();
  // The location is kept and the ruleset emptied before anything is checked, so a failed
  // expectation leaves no odd set behind.
  const std::string revoked = post_signed("/vouchers/ABCD2345/revoke").location();
  nf::load_ruleset("");  // the namespace as the next test finds it
  EXPECT_EQ(revoked, "/vouchers?flash=revoked_left_online");
  EXPECT_EQ(scalar("SELECT status FROM vouchers WHERE code='ABCD2345'"), "revoked");
  // The page is opened at the very location the revoke answered with, so the key and its sentence
  // are tested together.
  EXPECT_TRUE(has(get_signed(revoked).body,
                  "Revoked, but the device could not be disconnected: it keeps its access until "
                  "its session ends."));
}

// A code a board made may hold "/", "#", "?" or "%": the row's forms, as the page writes them
// without any script, post to the code as one path segment. A paused row offers both, as an
// active one does; a revoked or expired row offers neither.
TEST_F(SalesProgram, RowFormsPostToTheirCodeWithoutScript) {
  voucher({"AB/C#D?%1", "active", "aa:bb:cc:00:00:01"});
  voucher({"EF G%2F", "active", "aa:bb:cc:00:00:02"});
  voucher({"EXPD0001", "expired", "aa:bb:cc:00:00:03"});
  voucher({"PAUS0001", "paused", "aa:bb:cc:00:00:04"});
  sign_in_and_start();
  // Returns the address a row's form posts to, for the given code and verb, read afresh from the
  // page at each call. It gives the empty string both when the row is missing and when the row has
  // no such form.
  const auto action = [&](const std::string& code, const std::string& verb) {
    const std::string body = get_signed("/vouchers").body;
    const std::size_t row = body.find("data-code=\"" + code + "\"");
    if (row == std::string::npos) return std::string();
    static const std::regex form("action=\"(/vouchers/[^\"]*/(revoke|extend))\"");
    for (auto it = std::sregex_iterator(body.begin() + static_cast<std::ptrdiff_t>(row), body.end(),
                                        form);
         it != std::sregex_iterator(); ++it) {
      // The match position counts from the row's start, as does the distance to the row's end.
      // Without this stop a row that offers no form would be given the form of a later row.
      if (body.find("</tr>", row) - row < static_cast<std::size_t>(it->position())) break;
      if ((*it)[2] == verb) return (*it)[1].str();
    }
    return std::string();
  };
  const std::string extend = action("EF G%2F", "extend");
  // The space becomes %20 and the percent sign %25, so "EF G%2F" arrives as that text and is not
  // decoded a second time into a slash. In the query of the answer below the space is a plus
  // instead.
  EXPECT_EQ(extend, "/vouchers/EF%20G%252F/extend");
  // The form also posts the minutes the page showed, 60; they still match the row, so the 30 are
  // added and make 90.
  EXPECT_EQ(post_signed(extend, "minutes=30&seen_minutes_total=60").location(),
            "/vouchers?flash=extended&code=EF+G%252F");
  EXPECT_EQ(scalar("SELECT minutes_total FROM vouchers WHERE code='EF G%2F'"), "90");

  const std::string revoke = action("AB/C#D?%1", "revoke");
  EXPECT_EQ(revoke, "/vouchers/AB%2FC%23D%3F%251/revoke");
  EXPECT_EQ(post_signed(revoke).location(), "/vouchers?flash=revoked");
  EXPECT_EQ(scalar("SELECT status FROM vouchers WHERE code='AB/C#D?%1'"), "revoked");
  // The row was just revoked, so its two forms must have gone from the next page.
  EXPECT_EQ(action("AB/C#D?%1", "revoke"), "");
  EXPECT_EQ(action("AB/C#D?%1", "extend"), "");
  // action() also returns the empty text for a missing row, so first the row itself is shown to be
  // on the page.
  EXPECT_NE(get_signed("/vouchers").body.find("data-code=\"EXPD0001\""), std::string::npos);
  EXPECT_EQ(action("EXPD0001", "revoke"), "");
  EXPECT_EQ(action("EXPD0001", "extend"), "");

  const std::string paused_extend = action("PAUS0001", "extend");
  ASSERT_EQ(paused_extend, "/vouchers/PAUS0001/extend");
  EXPECT_EQ(post_signed(paused_extend, "minutes=15&seen_minutes_total=60").location(),
            "/vouchers?flash=extended&code=PAUS0001");
  // 60 and 15 minutes make 75, and the extension does not resume the voucher: it stays paused.
  EXPECT_EQ(scalar("SELECT minutes_total || '|' || status FROM vouchers WHERE code='PAUS0001'"),
            "75|paused");
  const std::string paused_revoke = action("PAUS0001", "revoke");
  ASSERT_EQ(paused_revoke, "/vouchers/PAUS0001/revoke");
  EXPECT_EQ(post_signed(paused_revoke).location(), "/vouchers?flash=revoked");
  EXPECT_EQ(scalar("SELECT status FROM vouchers WHERE code='PAUS0001'"), "revoked");
}

TEST_F(SalesProgram, CustomVouchersCheckTheirFieldsInOrder) {
  voucher({"TAKEN001", "expired"});
  sign_in_and_start();
  // The first four forms are wrong in later fields too, so the key that comes back shows which
  // check runs first: minutes, validity, price, shelf life, then the code. A code of seven or nine
  // characters or with a dash is invalid. The last one is taken once put in capitals, although its
  // holder has expired.
  const struct Case {
    const char* form;
    const char* key;
  } cases[] = {
      {"minutes=0&validity_minutes=-1&paid_pesos=-1&shelf_life_minutes=-1&code=x",
       "invalid_minutes"},
      {"minutes=5&validity_minutes=-1&paid_pesos=-1", "invalid_validity"},
      {"minutes=5&validity_minutes=0&paid_pesos=-1&shelf_life_minutes=-1", "invalid_price"},
      {"minutes=5&validity_minutes=0&shelf_life_minutes=-1&code=x", "invalid_shelf"},
      {"minutes=5&validity_minutes=0&code=ABC2345", "code_invalid"},
      {"minutes=5&validity_minutes=0&code=ABCD23456", "code_invalid"},
      {"minutes=5&validity_minutes=0&code=ABC-2345", "code_invalid"},
      {"minutes=5&validity_minutes=0&code=taken001", "code_taken"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(post_signed("/vouchers/custom", c.form).location(),
              std::string("/vouchers?error=") + c.key)
        << c.form;
  }
  // A required number that is missing or is no number at all is answered with 422, not with a
  // redirect and an error key like a number out of range.
  for (const char* form : {"validity_minutes=5", "minutes=x&validity_minutes=5"}) {
    EXPECT_EQ(post_signed("/vouchers/custom", form).status, 422) << form;
  }
  EXPECT_EQ(count_rows("vouchers"), 1);

  // Validity 0 takes over the 30 minutes, the blank shelf life becomes 604,800 seconds, which is 7
  // days, and the code is trimmed and put in capitals. PROMO123 holds an O and a 1, which
  // generated codes leave out: a typed code may use more characters.
  EXPECT_EQ(
      post_signed("/vouchers/custom",
                  "minutes=30&validity_minutes=0&paid_pesos=20&shelf_life_minutes=&code=+promo123+")
          .location(),
      "/vouchers?flash=custom_created&code=PROMO123");
  EXPECT_EQ(scalar("SELECT mac || '|' || minutes_total || '|' || validity_minutes || '|' || "
                   "(expires_at - created_at) || '|' || status || '|' || source || '|' || "
                   "paid_pesos || '|' || paid_coins || '|' || COALESCE(first_used_at, 'null') "
                   "FROM vouchers WHERE code='PROMO123'"),
            "|30|30|604800|pending|custom|20|0|null");
  // The two pluses decode to spaces, which count as no code, so one is generated.
  const std::string generated =
      post_signed("/vouchers/custom", "minutes=5&validity_minutes=9&code=++").location();
  ASSERT_TRUE(generated.starts_with("/vouchers?flash=custom_created&code=")) << generated;
  // 36 is the length of the text before the code, checked just above. The pattern leaves out I, O,
  // 0 and 1.
  EXPECT_TRUE(std::regex_match(generated.substr(36), std::regex("[A-HJ-NP-Z2-9]{8}"))) << generated;
  EXPECT_EQ(audit_rows().back(),
            R"(voucher.custom|{"paid_pesos": 0, "minutes": 5, "validity_minutes": 9}|10.0.10.50)");
  // The same kind of form with the right origin but no cookie goes to the sign-in.
  EXPECT_EQ(ask(post("/vouchers/custom", "minutes=5&validity_minutes=9", SAME_SITE)).location(),
            "/login");
}

TEST_F(SalesProgram, ABatchIsOneSheetAndAllOrNothing) {
  sign_in_and_start();
  // The values just outside the range; 100, the largest allowed, is used next.
  for (const char* q : {"quantity=0&minutes=5", "quantity=101&minutes=5"}) {
    EXPECT_EQ(post_signed("/vouchers/batch", q).location(), "/vouchers?error=invalid_quantity");
  }
  // A negative face value is not refused: the batch is made and its cards show no price.
  const Answer made = post_signed("/vouchers/batch", "quantity=100&minutes=60&face_value_pesos=-5");
  ASSERT_EQ(made.status, 303) << made.head;
  ASSERT_TRUE(made.location().starts_with("/vouchers/print?codes=")) << made.location();
  const Answer sheet = get_signed(made.location());
  ASSERT_EQ(sheet.status, 200) << sheet.head;
  // The sheet is the batch's: asked again (a reload), it shows the same cards and makes none.
  EXPECT_EQ(get_signed(made.location()).body, sheet.body);
  EXPECT_EQ(count_rows("vouchers"), 100);
  // All 100 codes differ and share one created_at. The shelf life left out is 2,592,000 seconds,
  // 30 days, and the validity left out equals the 60 minutes. paid_pesos is 0, since printing a
  // voucher is no payment.
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT code) || '|' || COUNT(DISTINCT created_at) || '|' || "
                   "MIN(expires_at - created_at) || '|' || MAX(paid_pesos) || '|' || "
                   "MIN(validity_minutes) FROM vouchers WHERE source='batch'"),
            "100|1|2592000|0|60");
  std::size_t cards = 0;
  std::set<std::string> use_by;
  static const std::regex card("<div class=\"use-by\">Use by ([^<]*)</div>");
  for (auto it = std::sregex_iterator(sheet.body.begin(), sheet.body.end(), card);
       it != std::sregex_iterator(); ++it) {
    ++cards;
    // A set, so that one entry at the end means that all the cards carry the same deadline.
    use_by.insert((*it)[1]);
  }
  EXPECT_EQ(cards, 100U);
  ASSERT_EQ(use_by.size(), 1U);
  EXPECT_TRUE(std::regex_match(*use_by.begin(),
                               std::regex("[A-Z][a-z]{2} \\d\\d, \\d{4} \\d\\d:\\d\\d [AP]M")))
      << *use_by.begin();
  EXPECT_FALSE(has(sheet.body, "class=\"price\""));  // face value 0
  EXPECT_EQ(audit_rows().back(),
            R"(voucher.batch|{"count": 100, "minutes": 60, "validity_minutes": 60}|10.0.10.50)");
  EXPECT_EQ(scalar("SELECT target_id FROM audit_log ORDER BY id DESC LIMIT 1"), "100 vouchers");

  // With 100 vouchers stored, the trigger lets four of the ten in and stops the fifth. ABORT by
  // itself undoes no earlier statement, so a count that is back at 100 shows that the four were
  // taken back with it.
  exec_sql(
      "CREATE TRIGGER fail_fifth BEFORE INSERT ON vouchers WHEN (SELECT COUNT(*) FROM "
      "vouchers) >= 104 BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  EXPECT_EQ(post_signed("/vouchers/batch", "quantity=10&minutes=5").location(),
            "/vouchers?error=server");
  EXPECT_EQ(count_rows("vouchers"), 100);
}

TEST_F(SalesProgram, ExtendBooksItsPriceOnceWithTheVoucher) {
  // Paid 10 pesos for 60 minutes and already in use. PEND0001 below has never been used, and its
  // deadline of 5000 lets the test see whether an extension moves it.
  voucher({"ACTV0001", "active", "aa:bb:cc:00:00:01", 1000, "vend", 10, 60, 1000});
  voucher({"PEND0001", "pending", "", 1000, "custom", 0, 60, std::nullopt, 5000});
  voucher({"EXPD0001", "expired"});
  voucher({"REVK0001", "revoked"});
  sign_in_and_start();

  // The sale is of the minutes bought, not of the validity that came with them; the least
  // price is a sale like any other, filed under the identifier.
  EXPECT_EQ(post_signed("/vouchers/%20actv0001/extend",
                        "minutes=30&validity_minutes=45&paid_pesos=1&seen_minutes_total=60")
                .location(),
            "/vouchers?flash=extended&code=ACTV0001");
  EXPECT_EQ(scalar("SELECT minutes_total || '|' || paid_pesos FROM vouchers WHERE code='ACTV0001'"),
            "90|11");
  // The row holds the price 1, the 30 minutes and not the 45 of validity, the kind, and the
  // identifier that SetUp wrote.
  EXPECT_EQ(
      scalar("SELECT code || '|' || c || '|' || m || '|' || k || '|' || tlx_id FROM sale_records"),
      "ACTV0001|1|30|extend|TLX-0A1B2C-3D4E5F");
  // The same form again: the page it came from is stale.
  EXPECT_EQ(
      post_signed("/vouchers/ACTV0001/extend", "minutes=30&paid_pesos=5&seen_minutes_total=60")
          .location(),
      "/vouchers?error=extend_changed");
  EXPECT_EQ(count_rows("sale_records"), 1);
  EXPECT_EQ(scalar("SELECT minutes_total FROM vouchers WHERE code='ACTV0001'"), "90");

  // A pending voucher keeps its deadline to first connect; a free extension books nothing.
  EXPECT_EQ(post_signed("/vouchers/PEND0001/extend", "minutes=10").location(),
            "/vouchers?flash=extended&code=PEND0001");
  EXPECT_EQ(scalar("SELECT minutes_total || '|' || validity_minutes || '|' || expires_at || '|' || "
                   "status FROM vouchers WHERE code='PEND0001'"),
            "70|130|5000|pending");
  EXPECT_EQ(count_rows("sale_records"), 1);

  // The first forms are wrong in several fields and show the order of the checks: minutes,
  // validity, price. A code that does not exist and a voucher that is expired or revoked have keys
  // of their own.
  const struct Case {
    const char* target;
    const char* form;
    const char* key;
  } cases[] = {
      {"/vouchers/ACTV0001/extend", "minutes=0&validity_minutes=-1&paid_pesos=-1",
       "invalid_minutes"},
      {"/vouchers/ACTV0001/extend", "minutes=5&validity_minutes=-1&paid_pesos=-1",
       "invalid_validity"},
      {"/vouchers/ACTV0001/extend", "minutes=5&paid_pesos=-1", "invalid_price"},
      {"/vouchers/NOPE0000/extend", "minutes=5", "extend_not_found"},
      {"/vouchers/EXPD0001/extend", "minutes=5&paid_pesos=5", "extend_bad_status"},
      {"/vouchers/REVK0001/extend", "minutes=5&paid_pesos=5", "extend_bad_status"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(post_signed(c.target, c.form).location(), std::string("/vouchers?error=") + c.key)
        << c.target << " " << c.form;
  }
  EXPECT_EQ(post_signed("/vouchers/ACTV0001/extend", "minutes=x").status, 422);
  EXPECT_EQ(count_rows("sale_records"), 1);
  EXPECT_EQ(scalar("SELECT minutes_total FROM vouchers WHERE code='EXPD0001'"), "60");

  // The sale cannot be written: nothing is, and the operator is told.
  exec_sql(
      "CREATE TRIGGER no_sales BEFORE INSERT ON sale_records BEGIN SELECT RAISE(ABORT, "
      "'disk full'); END");
  EXPECT_EQ(post_signed("/vouchers/ACTV0001/extend", "minutes=30&paid_pesos=5").location(),
            "/vouchers?error=server");
  EXPECT_EQ(scalar("SELECT minutes_total || '|' || paid_pesos FROM vouchers WHERE code='ACTV0001'"),
            "90|11");
  const std::vector<std::string> audit = audit_rows();
  const std::size_t extends = static_cast<std::size_t>(
      std::count_if(audit.begin(), audit.end(),
                    [](const std::string& row) { return row.starts_with("voucher.extend|"); }));
  // The two that went through, ACTV0001 and PEND0001. The refused, the stale and the failed ones
  // leave no audit row.
  EXPECT_EQ(extends, 2U);
}

// A box without a hardware identity whose /etc cannot be written has no identifier to stamp
// a sale with: the operator's extension is sold all the same, its sale kept without the
// identifier as the portal keeps its own, the page says so, and the boot's step files it.
TEST_F(SalesProgram, AnExtensionSoldWithoutTheIdentifierIsKeptAndFiledLater) {
  if (taluvex::tlx_id::identity_source() != taluvex::tlx_id::SRC_RANDOM) {
    GTEST_SKIP() << "this machine has a hardware identity: the identifier can always be had";
  }
  voucher({"ACTV0001", "active", "aa:bb:cc:00:00:01", 1000, "vend", 10, 60, 1000});
  // Removed before the program starts, so that it cannot have read the identifier that SetUp
  // wrote.
  std::filesystem::remove(taluvex::tlx_id::TLX_ID_PATH);
  sign_in_and_start();
  {
    // Holds for this block alone: /etc must be writable again when file_kept_sales makes the
    // identifier further down.
    const taluvex::testing::ReadOnlyEtc read_only;
    EXPECT_EQ(
        post_signed("/vouchers/ACTV0001/extend", "minutes=60&paid_pesos=10&seen_minutes_total=60")
            .location(),
        "/vouchers?flash=extended_sale_kept&code=ACTV0001");
    const Answer page = get_signed("/vouchers?flash=extended_sale_kept&code=ACTV0001");
    EXPECT_TRUE(has(page.body, "the sale is kept and reported under it once it can")) << page.body;
  }
  EXPECT_EQ(scalar("SELECT minutes_total || '|' || paid_pesos FROM vouchers WHERE code='ACTV0001'"),
            "120|20");
  // Joining a NULL would make the whole text NULL, so the two bars with nothing between them show
  // that the identifier is stored as an empty text. The sale has its event number, 1, already.
  EXPECT_EQ(scalar("SELECT code || '|' || c || '|' || m || '|' || k || '|' || tlx_id || '|' || "
                   "event_id FROM sale_records"),
            "ACTV0001|10|60|extend||1");

  // Returns how many sales it filed. It also makes the identifier, which read() then finds, and
  // the sale keeps the event number it had.
  EXPECT_EQ(taluvex::sale_records::file_kept_sales(), 1);
  const std::optional<std::string> made = taluvex::tlx_id::read();
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(scalar("SELECT tlx_id || '|' || event_id FROM sale_records"), *made + "|1");
}

// Ten years of minutes, a million pesos, the coins of one purchase and a million counted coins
// are the most any form takes: one more is the form's error and nothing is stored, so no
// lifetime or deadline wraps around.
TEST_F(SalesProgram, EveryTypedNumberHasAnUpperBound) {
  // The rate forms below answer with their error keys under this role; with the role server they
  // send every post back to /rates.
  put_config("device_role", "vendo");
  voucher({"ACTV0001", "active", "aa:bb:cc:00:00:01", 1000, "vend", 5, 60, 1000});
  // The ledger table has to exist for its rows to be counted as 0 at the end.
  taluvex::cashbox_ledger::init();
  sign_in_and_start();
  // The largest signed 64-bit number: it still parses, so the bound has to refuse it before
  // anything is added to it or multiplied.
  const std::string huge = "9223372036854775807";
  const std::string minutes = "5260321";  // ten years of 365.3 days, and a minute
  // In each form one number is too large and the rest pass, so the key names that number. The
  // limits are tried at one above: 1,000,001 pesos, 51 coins for a rate, 1,000,001 counted coins.
  const struct Case {
    std::string target;
    std::string form;
    std::string location;
  } cases[] = {
      {"/vouchers/ACTV0001/extend", "minutes=" + huge, "/vouchers?error=invalid_minutes"},
      {"/vouchers/ACTV0001/extend", "minutes=" + minutes, "/vouchers?error=invalid_minutes"},
      {"/vouchers/ACTV0001/extend", "minutes=5&validity_minutes=" + minutes,
       "/vouchers?error=invalid_validity"},
      {"/vouchers/ACTV0001/extend", "minutes=5&paid_pesos=" + huge,
       "/vouchers?error=invalid_price"},
      {"/vouchers/ACTV0001/extend", "minutes=5&paid_pesos=1000001",
       "/vouchers?error=invalid_price"},
      {"/vouchers/custom", "validity_minutes=0&minutes=" + minutes,
       "/vouchers?error=invalid_minutes"},
      {"/vouchers/custom", "minutes=5&validity_minutes=" + minutes,
       "/vouchers?error=invalid_validity"},
      {"/vouchers/custom", "minutes=5&validity_minutes=0&paid_pesos=1000001",
       "/vouchers?error=invalid_price"},
      {"/vouchers/custom", "minutes=5&validity_minutes=0&shelf_life_minutes=" + huge,
       "/vouchers?error=invalid_shelf"},
      {"/vouchers/batch", "quantity=1&minutes=" + minutes, "/vouchers?error=invalid_minutes"},
      {"/vouchers/batch", "quantity=1&minutes=5&validity_minutes=" + minutes,
       "/vouchers?error=invalid_validity"},
      {"/vouchers/batch", "quantity=1&minutes=5&shelf_life_minutes=" + minutes,
       "/vouchers?error=invalid_shelf"},
      {"/vouchers/batch", "quantity=1&minutes=5&face_value_pesos=1000001",
       "/vouchers?error=invalid_price"},
      {"/rates/add", "coins=51&minutes=5&validity_minutes=0&name=x",
       "/rates?error=invalid_coins&src=add"},
      {"/rates/add", "coins=7&validity_minutes=0&minutes=" + minutes + "&name=x",
       "/rates?error=invalid_minutes&src=add"},
      {"/rates/add", "coins=7&minutes=5&validity_minutes=" + minutes + "&name=x",
       "/rates?error=invalid_validity&src=add"},
      {"/rates/1/edit", "validity_minutes=0&minutes=" + huge + "&name=x",
       "/rates?error=invalid_minutes"},
      {"/rates/1/edit", "minutes=5&validity_minutes=" + minutes + "&name=x",
       "/rates?error=invalid_validity"},
      {"/collections/collect", "device_key=opi&record_count=1&counted_coins=1000001",
       "/collections?error=bad_count"},
  };
  // All the rates in one text, to be compared with the same query after the refused posts, as two
  // of those try to edit rate 1.
  const std::string rates_before =
      scalar("SELECT group_concat(coins || ':' || minutes || ':' || validity_minutes) FROM rates");
  for (const Case& c : cases) {
    EXPECT_EQ(post_signed(c.target, c.form).location(), c.location) << c.target << " " << c.form;
  }
  EXPECT_EQ(
      scalar("SELECT minutes_total || '|' || validity_minutes || '|' || paid_pesos FROM vouchers"),
      "60|120|5");
  EXPECT_EQ(count_rows("vouchers"), 1);
  EXPECT_EQ(count_rows("sale_records"), 0);
  EXPECT_EQ(count_rows("cashbox_ledger"), 0);
  EXPECT_EQ(
      scalar("SELECT group_concat(coins || ':' || minutes || ':' || validity_minutes) FROM rates"),
      rates_before);

  // The bounds themselves are taken.
  EXPECT_EQ(
      post_signed("/vouchers/ACTV0001/extend", "minutes=5260320&paid_pesos=1000000").location(),
      "/vouchers?flash=extended&code=ACTV0001");
  EXPECT_EQ(post_signed("/rates/add", "coins=50&minutes=5260320&validity_minutes=5260320&name=x")
                .location(),
            "/rates?flash=added");
}

// Another writer expires the voucher while it holds the write lock: an extend or a revoke that
// came meanwhile waits for it and acts on the row as it is once it commits. Each is held as it
// asks for the lock until the other writer has committed, so that it really comes in between;
// for that hold the program's rows and handlers run in-process.
TEST_F(SalesProgram, ExtendAndRevokeWaitForAnotherWriterAndSeeItsChange) {
  namespace vouchers = taluvex::admin::vouchers;
  voucher({"RACE0001", "active", "aa:bb:cc:00:00:01", 1000, "vend", 10, 60, 1000});
  // The handlers run in this process because the seam below is a function set here, which another
  // process could not call.
  InProcessAdmin admin;
  const std::string cookie = admin.session();
  const struct Case {
    std::string path, form, location;
  } cases[] = {
      {"/vouchers/RACE0001/extend", "minutes=30&paid_pesos=5", "/vouchers?error=extend_bad_status"},
      {"/vouchers/RACE0001/revoke", "", "/vouchers?error=already_expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The round before left the voucher expired. This must be committed before the transaction
    // below begins, as that one shuts other writers out.
    exec_sql("UPDATE vouchers SET status='active' WHERE code='RACE0001'");
    SQLite::Database other = taluvex::db::open_db(false);
    // IMMEDIATE takes the write lock at once and not at the first write, so from here on the
    // action can ask for the lock but not get it.
    other.exec("BEGIN IMMEDIATE");
    other.exec("UPDATE vouchers SET status='expired' WHERE code='RACE0001'");
    // Signals once per round: a second set_value on the same promise would throw, so an action
    // that asked for the lock twice would show up here.
    std::promise<void> wanted;
    const vouchers::ScopedSeams at_the_lock{
        {.write_lock_wanted = [&wanted] { wanted.set_value(); }}};
    // The post runs on a thread of its own, since it blocks until the commit below. Its future
    // waits for the thread when destroyed and is declared after the promise and the seam, so both
    // outlive the call that uses them.
    auto posted = std::async(std::launch::async, [&] {
      return admin.post(c.path, c.form, cookie).header("Location").value_or("");
    });
    // Committing before this signal would let the action simply find an expired voucher, and the
    // test would pass without any overlap.
    ASSERT_EQ(wanted.get_future().wait_for(60s), std::future_status::ready)
        << "the action never asked for the write lock";
    other.exec("COMMIT");
    EXPECT_EQ(posted.get(), c.location);
  }
  // Neither action changed anything: no minutes, no price, and the status is the one the other
  // writer set.
  EXPECT_EQ(scalar("SELECT status || '|' || minutes_total || '|' || paid_pesos FROM vouchers"),
            "expired|60|10");
  EXPECT_EQ(count_rows("sale_records"), 0);
}

TEST_F(SalesProgram, PrintingPicksCodesOrTheFilter) {
  voucher({"AAAA0001", "active", "aa:bb:cc:00:00:01", 10, "vend", 0, 60, 1000});
  voucher({"AAAA0002", "pending", "", 20});
  voucher({"BBBB0003", "pending", "", 30});
  sign_in_and_start();
  // The codes are trimmed, put in capitals and taken once each; blanks and unknown ones drop out.
  // With codes given the status is ignored, or nothing would be printed here. The cards come
  // newest first, 30 before 10, not in the order asked for.
  const Answer by_codes = get_signed(
      "/vouchers/print?codes=+aaaa0001+,,bbbb0003,aaaa0001,nope&status=expired&price=+5+");
  EXPECT_EQ(cards(by_codes.body), (std::vector<std::string>{"BBBB0003", "AAAA0001"}));
  EXPECT_TRUE(has(by_codes.body, "<title>Print Vouchers</title>"));
  EXPECT_TRUE(has(by_codes.body, "\u20b15"));
  // A list of nothing but blanks is still a list: it prints no card and does not fall back to the
  // filter, which would print every voucher.
  EXPECT_EQ(cards(get_signed("/vouchers/print?codes=,+,").body).size(), 0U);
  EXPECT_EQ(cards(get_signed("/vouchers/print?status=PENDING&q=aaaa").body),
            (std::vector<std::string>{"AAAA0002"}));
  EXPECT_EQ(cards(get_signed("/vouchers/print?status=all").body).size(), 3U);
  const Answer thermal = get_signed("/vouchers/print?format=THERMAL&status=pending");
  EXPECT_TRUE(has(thermal.body, "id=\"slips\""));

  // 250 codes are asked for, all of them stored and usable, and 200 are printed: the limit on
  // codes.
  std::string many = "codes=";
  for (int i = 0; i < 250; ++i) many += "C" + std::to_string(1000000 + i) + ",";
  vouchers(numbered("C", 250, [](std::string code, int i) {
    return V{std::move(code), "pending", "", 100 + i};
  }));
  EXPECT_EQ(cards(get_signed("/vouchers/print?" + many).body).size(), 200U);
  vouchers(numbered("D", 400, [](std::string code, int) {
    return V{std::move(code), "pending", "", 100};
  }));
  // 3, 250 and 400 make 653 usable vouchers, so the 500 cards are the limit on a sheet made by the
  // filter, a higher one than for codes.
  EXPECT_EQ(cards(get_signed("/vouchers/print").body).size(), 500U);

  // A read that fails is no empty sheet.
  exec_sql("DROP TABLE vouchers");
  // Once with codes and once with the filter, as the two are limited differently and either read
  // may fail.
  for (const char* target : {"/vouchers/print?codes=AAAA0001", "/vouchers/print?status=pending"}) {
    EXPECT_EQ(get_signed(target).location(), "/vouchers?error=server") << target;
  }
}

// A sheet sells time: a voucher that can no longer be used prints no card, whatever asks for
// it, and a connected one prints the minutes it has left and its deadline.
TEST_F(SalesProgram, PrintedSheetsLeaveOutWhatCanNoLongerBeUsed) {
  constexpr std::int64_t DEADLINE = 4'000'000'000;
  // Each left-out voucher has its own reason: revoked, expired, its minutes used up (set below),
  // or never used by its deadline, here 1000. SELL0006 keeps the far deadline of the defaults.
  vouchers({{"LIVE0001", "active", "aa:bb:cc:00:00:01", 10, "vend", 5, 60, 2000, DEADLINE},
            {"GONE0002", "revoked", "aa:bb:cc:00:00:02", 20, "vend", 5, 60, 2000, DEADLINE},
            {"GONE0003", "expired", "aa:bb:cc:00:00:03", 30, "vend", 5, 60, 2000, DEADLINE},
            {"GONE0004", "paused", "aa:bb:cc:00:00:04", 40, "vend", 5, 60, 2000, DEADLINE},
            {"GONE0005", "pending", "", 50, "batch", 0, 60, std::nullopt, 1000},
            {"SELL0006", "pending", "", 60, "batch"}});
  // 20 of 60 minutes are gone, which leaves the 40 that the card has to show.
  exec_sql("UPDATE vouchers SET minutes_used = 20 WHERE code = 'LIVE0001'");
  exec_sql("UPDATE vouchers SET minutes_used = 60 WHERE code = 'GONE0004'");
  sign_in_and_start();
  // Newest first: SELL0006 was created at 60, LIVE0001 at 10.
  const std::vector<std::string> usable{"SELL0006", "LIVE0001"};
  EXPECT_EQ(cards(get_signed("/vouchers/print?codes=LIVE0001,GONE0002,GONE0003,GONE0004,"
                             "GONE0005,SELL0006")
                      .body),
            usable);
  EXPECT_EQ(cards(get_signed("/vouchers/print?status=all").body), usable);
  // Asking for the revoked ones by name does not bring them back: the filter narrows what is
  // usable.
  EXPECT_TRUE(cards(get_signed("/vouchers/print?status=revoked").body).empty());
  for (const char* format : {"", "thermal"}) {
    SCOPED_TRACE(format);
    const std::string body =
        get_signed(std::string("/vouchers/print?codes=LIVE0001&format=") + format).body;
    EXPECT_TRUE(has(body, "40 min left")) << body;
    EXPECT_TRUE(has(body, "valid until " + taluvex::admin::vouchers::use_by_text(DEADLINE)));
    // The 60 minutes sold must not appear beside the 40 left, or the card would promise time that
    // is already used.
    EXPECT_FALSE(has(body, "60 min")) << body;
  }
}

TEST_F(SalesProgram, RatesAreEditedAndTheBaseRateStays) {
  put_config("device_role", "vendo");
  sign_in_and_start();
  // The rate for one coin is the locked one; its id is read from the table and not assumed.
  const std::string base = scalar("SELECT id FROM rates WHERE coins=1");
  const struct Case {
    std::string target;
    std::string form;
    const char* location;
  } cases[] = {
      {"/rates/add", "coins=0&minutes=0&validity_minutes=-1&name=+",
       "/rates?error=invalid_coins&src=add"},
      {"/rates/add", "coins=3&minutes=0&validity_minutes=-1&name=+",
       "/rates?error=invalid_minutes&src=add"},
      {"/rates/add", "coins=3&minutes=5&validity_minutes=-1&name=+",
       "/rates?error=invalid_validity&src=add"},
      {"/rates/add", "coins=3&minutes=5&validity_minutes=0&name=+",
       "/rates?error=name_required&src=add"},
      {"/rates/add", "coins=5&minutes=5&validity_minutes=0&name=P5",
       "/rates?error=duplicate&src=add"},
      {"/rates/add", "coins=1&minutes=5&validity_minutes=0&name=P1",
       "/rates?error=duplicate&src=add"},
      {"/rates/99/edit", "minutes=5&validity_minutes=0&name=x", "/rates?error=not_found"},
      {"/rates/99/toggle", "", "/rates?error=not_found"},
      {"/rates/99/delete", "", "/rates?error=not_found"},
      {"/rates/1/edit", "minutes=0&validity_minutes=0&name=x", "/rates?error=invalid_minutes"},
      {"/rates/" + base + "/toggle", "", "/rates?error=locked_rate"},
      {"/rates/" + base + "/delete", "", "/rates?error=locked_rate"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(post_signed(c.target, c.form).location(), c.location) << c.target << " " << c.form;
  }
  EXPECT_EQ(count_rows("rates"), 3);
  EXPECT_EQ(
      post_signed("/rates/add", "coins=20&minutes=300&validity_minutes=0&name=+Promo+").location(),
      "/rates?flash=added");
  const std::string id = scalar("SELECT id FROM rates WHERE coins=20");
  // The name is trimmed, and a new rate starts active and unlocked.
  EXPECT_EQ(scalar("SELECT name || '|' || active || '|' || locked FROM rates WHERE coins=20"),
            "Promo|1|0");
  // Editing is the one change the base rate allows: minutes, validity and name. The form has no
  // coins field, and the row below still says 1 coin, active and locked.
  EXPECT_EQ(post_signed("/rates/" + base + "/edit", "minutes=15&validity_minutes=30&name=Base")
                .location(),
            "/rates?flash=updated");
  EXPECT_EQ(
      scalar("SELECT coins || '|' || minutes || '|' || name || '|' || active || '|' || locked "
             "FROM rates WHERE id=" +
             base),
      "1|15|Base|1|1");
  // Off and on again, so the audit below must say false and then true.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(post_signed("/rates/" + id + "/toggle").location(), "/rates?flash=toggled");
  }
  EXPECT_EQ(post_signed("/rates/" + id + "/delete").location(), "/rates?flash=deleted");
  std::vector<std::string> rate_audit;
  for (const std::string& row : audit_rows()) {
    // Cuts the address after the last bar, which leaves the action and its details.
    if (row.starts_with("rate.")) rate_audit.push_back(row.substr(0, row.rfind('|')));
  }
  EXPECT_EQ(rate_audit,
            (std::vector<std::string>{
                R"(rate.add|{"coins": 20, "minutes": 300, "validity_minutes": 0, "name": "Promo"})",
                R"(rate.edit|{"minutes": 15, "validity_minutes": 30, "name": "Base"})",
                R"(rate.toggle|{"active": false})", R"(rate.toggle|{"active": true})",
                R"(rate.delete|{"coins": 20, "name": "Promo"})"}));

  // With src=add the message stands at the form for a new rate; without it, as in the next
  // request, it stands in the page's general place.
  const Answer page = get_signed("/rates?error=duplicate&src=add");
  EXPECT_TRUE(has(page.body,
                  "id=\"add-error\" role=\"alert\">A rate already exists for that coin amount."));
  EXPECT_TRUE(has(get_signed("/rates?error=not_found").body,
                  "id=\"error\" role=\"alert\">Rate not found."));

  put_config("device_role", "server");
  // The form is wrong as well, with 0 coins, but as a server the program does not come to check
  // it: it goes back to /rates without a key.
  EXPECT_EQ(post_signed("/rates/add", "coins=0&minutes=5&validity_minutes=0&name=x").location(),
            "/rates");
  EXPECT_EQ(post_signed("/rates/2/delete").location(), "/rates");
  // Three at the start, one added and deleted again, and the delete just sent changed nothing.
  EXPECT_EQ(count_rows("rates"), 3);
  const Answer server = get_signed("/rates?error=duplicate");
  EXPECT_TRUE(has(server.body, "id=\"not-applicable\"")) << server.body;
  // The error key in the address is ignored on a page that says the rates do not apply.
  EXPECT_FALSE(has(server.body, "A rate already exists"));
}

TEST_F(SalesProgram, SalesSumRangesAndDownloadTheirRows) {
  const std::int64_t now = time(nullptr);
  // Eight sales in the last 30 days, one of 1 peso extended for 3 this week and for 2 before
  // it: each extension's money counts when it was paid. Older ones, and a custom voucher sold
  // at its first use, which counts then; one never used, which never counts. The sold count
  // and the average are of the vouchers paid for: the batch's free ones are sales but no
  // payment.
  voucher({"VEND0001", "active", "aa:bb:cc:00:00:01", now - 60, "vend", 6});
  for (int i = 2; i <= 8; ++i)
    voucher({"BATCH00" + std::to_string(i), "pending", "", now - 60, "batch", 0});
  voucher({"OLD00001", "expired", "", now - 40 * 86400, "esp", 50});
  // Created a minute ago but first used 50 days ago, so it falls outside the 30 days. Its MAC
  // holds a comma and quotes for the download below.
  voucher({"CUST0001", "active", "x,\"y\"", now - 60, "custom", 4, 30, now - 50 * 86400});
  voucher({"CUST0002", "pending", "", now - 60, "custom", 9});
  exec_sql(
      "INSERT INTO sale_records(tlx_id, event_id, ts_unix, code, c, m, k) VALUES "
      "('T', 1, " +
      std::to_string(now - 30) +
      ", 'VEND0001', 3, 15, 'extend'), "
      "('T', 2, " +
      std::to_string(now - 20 * 86400) + ", 'VEND0001', 2, 10, 'extend')");
  sign_in_and_start();

  // Each payment counts once, under its own source: a voucher's first sale under the voucher's,
  // each extension under "extend". The vouchers' own sources average over the vouchers paid
  // for, the others over the payments.
  const struct Case {
    const char* query;
    std::vector<std::string> shown;
  } cases[] = {
      {"", {"sales-count\">8<", "sales-sold\">1<", "sales-extensions\">2<", "sales-pesos\">6<",
            "sales-avg\">2<"}},
      {"?range=ALL", {"sales-count\">10<", "sales-sold\">3<", "sales-extensions\">2<",
                      "sales-pesos\">60<", "sales-avg\">12<"}},
      {"?range=+7d", {"sales-count\">8<", "sales-pesos\">6<"}},  // " 7d" is no range: 30 days
      {"?source=vend", {"sales-count\">1<", "sales-sold\">1<", "sales-pesos\">1<",
                        "sales-avg\">1<"}},
      {"?source=vend&range=7d", {"sales-count\">1<", "sales-pesos\">1<"}},
      {"?source=batch", {"sales-count\">8<", "sales-pesos\">6<"}},
      {"?source=custom&range=all", {"sales-count\">1<", "sales-sold\">1<", "sales-avg\">4<"}},
      {"?source=extend", {"sales-extensions\">2<", "sales-pesos\">5<", "sales-avg\">2.5<"}},
      {"?source=extend&range=7d", {"sales-extensions\">1<", "sales-avg\">3<"}},
  };
  for (const Case& c : cases) {
    const Answer page = get_signed(std::string("/sales") + c.query);
    ASSERT_EQ(page.status, 200) << c.query;
    for (const std::string& figure : c.shown) {
      EXPECT_TRUE(has(page.body, "id=\"" + figure)) << c.query << " " << figure;
    }
  }
  EXPECT_FALSE(has(get_signed("/sales").body, "id=\"row-limit\""));

  const Answer csv = get_signed("/sales/export.csv?source=custom&range=all");
  ASSERT_EQ(csv.status, 200);
  EXPECT_EQ(csv.header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(csv.header("Content-Disposition"),
            "attachment; filename=\"taluvex-sales-all-custom.csv\"");
  // The whole body has to match, so the custom voucher that was never used has no row. The MAC is
  // quoted and its inner quotes are doubled.
  EXPECT_TRUE(std::regex_match(
      csv.body,
      std::regex(
          "ts_iso,code,mac,source,minutes_total,paid_pesos\r\n"
          "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,CUST0001,\"x,\"\"y\"\"\",custom,30,4\r\n")))
      << csv.body;
  // Neither value is one the page knows, so both fall back, and the file name says which range and
  // source were really used.
  const Answer defaults = get_signed("/sales/export.csv?range=x&source=esp");
  EXPECT_EQ(defaults.header("Content-Disposition"),
            "attachment; filename=\"taluvex-sales-30d-all.csv\"");
  // The header, the eight sales and the two extensions.
  EXPECT_EQ(std::count(defaults.body.begin(), defaults.body.end(), '\n'), 11);
  const Answer extend = get_signed("/sales/export.csv?source=extend&range=7d");
  // The extension's row has its own 15 minutes and 3 pesos, and the MAC of the voucher it belongs
  // to. The dollar sign makes it the last row.
  EXPECT_TRUE(
      std::regex_search(extend.body, std::regex(",VEND0001,aa:bb:cc:00:00:01,extend,15,3\r\n$")))
      << extend.body;
}

// The rows and the download date each payment as the summary does: a voucher sold 100 s before
// midnight and extended today is yesterday's sale and today's extension, so a range's rows add
// up to its total, and the sources add up to every source's.
TEST_F(SalesProgram, TheRowsDateEachPaymentAsTheSummaryAndTheSourcesAddUp) {
  const std::int64_t now = time(nullptr);
  // Shifted by eight hours, cut to whole days and shifted back: 1779000000 gives 1778947200, the
  // 00:00 in Manila before it.
  const std::int64_t midnight = (now + 8 * 3600) / 86400 * 86400 - 8 * 3600;  // Manila
  // 24 pesos and 130 minutes include the extension of 13 and 70, which leaves a first sale of 11
  // pesos for 60 minutes. TDAY0001 lies exactly on midnight and belongs to today.
  voucher({"YDAY0001", "active", "aa:bb:cc:00:00:01", midnight - 100, "vend", 24, 130});
  voucher({"TDAY0001", "active", "aa:bb:cc:00:00:02", midnight, "vend", 5, 30});
  exec_sql("INSERT INTO sale_records(tlx_id, event_id, ts_unix, code, c, m, k) VALUES ('T', 1, " +
           std::to_string(midnight) + ", 'YDAY0001', 13, 70, 'extend')");
  sign_in_and_start({{"TZ", "Asia/Manila"}});

  // Adds up the last column. The price stands after the last comma and is a number, so quoted
  // commas earlier in the line do no harm, and stoll stops at the carriage return that getline
  // leaves.
  const auto pesos_of = [](const std::string& csv) {
    std::int64_t sum = 0;
    std::size_t rows = 0;
    std::istringstream lines(csv);
    std::string line;
    std::getline(lines, line);  // the header
    while (std::getline(lines, line)) {
      sum += std::stoll(line.substr(line.rfind(',') + 1));
      ++rows;
    }
    return std::pair{sum, rows};
  };
  const struct Case {
    const char* range;
    std::int64_t all;
    std::int64_t vend;
    std::int64_t extend;
    std::size_t rows;
  } cases[] = {{"today", 18, 5, 13, 2}, {"7d", 29, 16, 13, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    const std::string range = std::string("range=") + c.range;
    std::int64_t parts = 0;
    // custom has no sales here and must give 0: a source that fell back to every source would show
    // the full sum.
    for (const char* source : {"vend", "extend", "custom"}) {
      const std::string query = range + "&source=" + source;
      const auto [sum, rows] = pesos_of(get_signed("/sales/export.csv?" + query).body);
      const std::int64_t wanted =
          std::string(source) == "vend" ? c.vend : std::string(source) == "extend" ? c.extend : 0;
      EXPECT_EQ(sum, wanted) << source;
      EXPECT_TRUE(has(get_signed("/sales?" + query).body,
                      "id=\"sales-pesos\">" + std::to_string(wanted) + "<"))
          << source;
      parts += sum;
    }
    EXPECT_EQ(parts, c.all);
    EXPECT_TRUE(has(get_signed("/sales?" + range).body,
                    "id=\"sales-pesos\">" + std::to_string(c.all) + "<"));
    const auto [sum, rows] = pesos_of(get_signed("/sales/export.csv?" + range).body);
    EXPECT_EQ(sum, c.all);
    EXPECT_EQ(rows, c.rows);
  }
  // Each payment at its own time, with what it paid and added.
  const std::string week = get_signed("/sales/export.csv?range=7d").body;
  // 23:58:20 is 100 seconds before midnight. The sale shows 60 minutes and 11 pesos, what was
  // bought then, not the 130 and 24 the voucher has now.
  EXPECT_TRUE(std::regex_search(
      week, std::regex(" 23:58:20,YDAY0001,aa:bb:cc:00:00:01,vend,60,11\r\n")))
      << week;
  EXPECT_TRUE(std::regex_search(
      week, std::regex(" 00:00:00,YDAY0001,aa:bb:cc:00:00:01,extend,70,13\r\n")))
      << week;
  const std::string today = get_signed("/sales?range=today").body;
  // The page names the kind in words, extension, where the download above has the stored key.
  EXPECT_TRUE(std::regex_search(
      today, std::regex("<td class=\"code\">YDAY0001</td><td>aa:bb:cc:00:00:01</td>"
                        "<td>extension</td><td>70</td><td>\u20b113</td>")))
      << today;
}

TEST_F(SalesProgram, TodayStartsAtLocalMidnight) {
  // 00:00 today in Manila (UTC+8, no daylight saving), and a second before it.
  const std::int64_t now = time(nullptr);
  const std::int64_t midnight = (now + 8 * 3600) / 86400 * 86400 - 8 * 3600;
  // One second separates the two sales. Both are expired vouchers, which count as sales all the
  // same, since their money was taken.
  voucher({"MIDNIGHT", "expired", "", midnight, "vend", 7});
  voucher({"LASTNITE", "expired", "", midnight - 1, "vend", 11});
  sign_in_and_start({{"TZ", "Asia/Manila"}});
  const Answer today = get_signed("/sales?range=today");
  EXPECT_TRUE(has(today.body, "MIDNIGHT"));
  EXPECT_FALSE(has(today.body, "LASTNITE"));
  EXPECT_TRUE(has(today.body, " 00:00:00<")) << today.body;  // the local time of the sale
}

TEST_F(SalesProgram, LongListsStopAt200AndTheDownloadHoldsEveryRow) {
  const std::int64_t now = time(nullptr);
  // Each row is a second older than the one before and all fall within the default range, so the
  // page's limit of 200 is what leaves five out.
  vouchers(numbered("S", 205, [now](std::string code, int i) {
    return V{std::move(code), "expired", "", now - i, "vend", 1};
  }));
  std::string entries;
  for (int i = 0; i < 200; ++i) {
    entries += std::string(i ? ", " : "") + "(" + std::to_string(now - i) +
               ", 'owner', 'collection.record')";
  }
  exec_sql("INSERT INTO audit_log(ts_unix, actor, action) VALUES " + entries);
  sign_in_and_start();
  EXPECT_TRUE(has(get_signed("/sales").body, "id=\"row-limit\""));
  const Answer csv = get_signed("/sales/export.csv");
  // The header and all 205 rows: the limit is the page's, not the download's.
  EXPECT_EQ(std::count(csv.body.begin(), csv.body.end(), '\n'), 206);
  const Answer audit = get_signed("/audit?kind=collection");
  EXPECT_TRUE(has(audit.body, "id=\"row-limit\""));  // 200 of 201 (the sign-in)
  // The range is accepted in capitals and named in small letters in the file name. No entry is
  // about a rate, so the file is the header alone, not an error.
  const Answer audit_csv = get_signed("/audit/export.csv?range=7D&kind=rate");
  EXPECT_EQ(audit_csv.header("Content-Disposition"),
            "attachment; filename=\"taluvex-audit-7d-rate.csv\"");
  EXPECT_EQ(audit_csv.body, "ts_iso,actor,action,target_kind,target_id,details_json,ip\r\n");
}

TEST_F(SalesProgram, TheAuditPageCountsKindsAndExportsNullsAsEmpty) {
  const std::int64_t now = time(nullptr);
  // The last entry is 40 days old: the page leaves it out by default, while the download with
  // range=all has it. One action has no dot, so no kind can be read from it.
  exec_sql(
      "INSERT INTO audit_log(ts_unix, actor, action, target_kind, target_id, details_json, ip) "
      "VALUES "
      "(" +
      std::to_string(now - 10) +
      ", 'owner', 'rate.add', 'rate', '4', '{\"coins\": 3}', '10.0.10.50'), "
      "(" +
      std::to_string(now - 20) +
      ", 'owner', 'network.lan', NULL, NULL, NULL, NULL), "
      "(" +
      std::to_string(now - 30) +
      ", 'owner', 'nopoint', NULL, NULL, '{bad', NULL), "
      "(" +
      std::to_string(now - 35) +
      ", 'owner', 'wizard.completed', 'wizard', NULL, NULL, '10.0.10.50'), "
      "(" +
      std::to_string(now - 40 * 86400) + ", 'owner', 'rate.edit', NULL, NULL, NULL, NULL)");
  sign_in_and_start();
  // Each kind in words, its key the value posted; the setup wizard's rows a kind of their own.
  // The rows of no listed kind (network.lan, nopoint) are counted among every entry alone.
  const Answer page = get_signed("/audit?kind=rate");
  EXPECT_TRUE(has(page.body, "<option value=\"all\">every entry (5)</option>"))
      << page.body;  // the sign-in too
  // One of the two rate entries, as the other is older than the page's default range.
  EXPECT_TRUE(has(page.body, "<option value=\"rate\" selected>rates (1)</option>"));
  EXPECT_TRUE(has(page.body, "<option value=\"auth\">sign-in and sign-out (1)</option>"));
  EXPECT_TRUE(has(page.body, "<option value=\"wizard\">setup wizard (1)</option>"));
  EXPECT_FALSE(has(page.body, "network.lan"));
  const Answer wizard = get_signed("/audit?kind=wizard");
  EXPECT_TRUE(has(wizard.body, "Wizard: completed"));
  EXPECT_FALSE(has(wizard.body, "Rate: add"));
  const Answer csv = get_signed("/audit/export.csv?range=all&kind=RATE");
  // Both rate entries, newest first. The four columns that are NULL in the older one come out
  // empty, and the JSON of the newer one is quoted.
  EXPECT_TRUE(std::regex_match(
      csv.body,
      std::regex("ts_iso,actor,action,target_kind,target_id,details_json,ip\r\n"
                 "[0-9: -]{19},owner,rate.add,rate,4,\"\\{\"\"coins\"\": 3\\}\",10.0.10.50\r\n"
                 "[0-9: -]{19},owner,rate.edit,,,,\r\n")))
      << csv.body;
  EXPECT_EQ(csv.header("Content-Disposition"),
            "attachment; filename=\"taluvex-audit-all-rate.csv\"");
}

// A server's own slot that never took a coin is no coin box; one whose takings could not be
// read is shown as such, not taken for empty.
TEST_F(SalesProgram, AServersOwnSlotIsHiddenOnlyWhenReadEmpty) {
  taluvex::cashbox_ledger::init();
  // Under this role the box's own slot is listed only if there is something to say about it.
  put_config("device_role", "server");
  sign_in_and_start();
  const Answer empty = get_signed("/collections");
  ASSERT_EQ(empty.status, 200);
  EXPECT_FALSE(has(empty.body, "This vendo (coin slot)"));

  // A coin that bought nothing is still a coin in its box.
  exec_sql("INSERT INTO coin_events (ts_unix, ts_monotonic_ns) VALUES (1000, 1)");
  EXPECT_TRUE(has(get_signed("/collections").body, "This vendo (coin slot)"));
  // Removed again, so that the slot below can be listed for one reason alone: that it could not be
  // read.
  exec_sql("DELETE FROM coin_events");

  // Without this table the takings cannot be worked out. The page still answers 200 and says so at
  // the box.
  exec_sql("DROP TABLE vouchers");
  const Answer unread = get_signed("/collections");
  ASSERT_EQ(unread.status, 200);
  EXPECT_TRUE(has(unread.body, "This vendo (coin slot)")) << unread.body;
  EXPECT_TRUE(has(unread.body, "unreadable"));
}

TEST_F(SalesProgram, CollectionsRecordABoxWithOrWithoutACount) {
  taluvex::cashbox_ledger::init();
  voucher({"COIN0001", "expired", "", 100, "vend", 12});
  // Needed because the helper stores 0 coins: the expected amount of a box is counted in coins.
  exec_sql("UPDATE vouchers SET paid_coins = 12");
  sign_in_and_start();
  const Answer page = get_signed("/collections");
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(has(page.body, "This vendo (coin slot)"));
  EXPECT_TRUE(has(page.body, "1 coin box: \u20b112 in"));
  // "opi " with its space is not trimmed and so is no device. The device is checked before the
  // count, as the second form is wrong in both. " Yes ", "ON" and "1" each ask for a count, and
  // then a fraction, a negative or an empty one is refused.
  const struct Case {
    const char* form;
    const char* location;
  } cases[] = {
      {"device_key=opi+", "/collections?error=unknown_device"},
      {"device_key=vlan:13&record_count=yes&counted_coins=x", "/collections?error=unknown_device"},
      {"device_key=opi&record_count=+Yes+&counted_coins=12.5", "/collections?error=bad_count"},
      {"device_key=opi&record_count=ON&counted_coins=-1", "/collections?error=bad_count"},
      {"device_key=opi&record_count=1&counted_coins=", "/collections?error=bad_count"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(post_signed("/collections/collect", c.form).location(), c.location) << c.form;
  }
  EXPECT_EQ(count_rows("cashbox_ledger"), 0);
  // With record_count=no the count is not looked at, so abc does no harm and is stored as none.
  // The note is trimmed.
  EXPECT_EQ(post_signed("/collections/collect",
                        "device_key=opi&record_count=no&counted_coins=abc&note=+sunday+")
                .location(),
            "/collections?flash=collected");
  // %2B is a plus sign: "+7" is read as 7.
  EXPECT_EQ(post_signed("/collections/collect", "device_key=opi&record_count=1&counted_coins=%2B7")
                .location(),
            "/collections?flash=collected");
  // The first collection took the 12 coins, so the second expects 0. The inner query is there to
  // fix the order in which the rows are joined.
  EXPECT_EQ(scalar("SELECT group_concat(expected_coins || ':' || COALESCE(counted_coins, 'none') "
                   "|| ':' || note, ' ') FROM (SELECT * FROM cashbox_ledger ORDER BY id)"),
            "12:none:sunday 0:7:");
  const std::vector<std::string> audit = audit_rows();
  // The amounts are written as texts, and a collection without a count has an empty one.
  EXPECT_EQ(audit[audit.size() - 2],
            R"(collection.record|{"expected_coins": "12", "counted_coins": ""}|10.0.10.50)");
  EXPECT_EQ(audit.back(),
            R"(collection.record|{"expected_coins": "0", "counted_coins": "7"}|10.0.10.50)");
  EXPECT_TRUE(
      has(get_signed("/collections?flash=collected").body, "Collection recorded. This device"));
}

// Coins that bought nothing (an extension and a purchase cancelled) stay in the box: they are
// expected at the count, the page says how many of the uncollected coins they are, and a past
// collection shows all three amounts in the same unit.
TEST_F(SalesProgram, CollectionsExpectTheForfeitedCoins) {
  taluvex::cashbox_ledger::init();
  voucher({"COIN0001", "expired", "", 100, "vend", 6});
  exec_sql("UPDATE vouchers SET paid_coins = 6");  // a purchase of 5, an extension of 1
  // from keeps the monotonic times of the coins apart across calls: the first call uses 0 to 8,
  // the next one goes on at 9.
  const auto dropped = [](int from, int count) {
    for (int i = from; i < from + count; ++i) {
      exec_sql("INSERT INTO coin_events (ts_unix, ts_monotonic_ns) VALUES (1000, " +
               std::to_string(i) + ")");
    }
  };
  dropped(0, 9);  // the 6 sold, 1 of an extension cancelled, 2 of a purchase cancelled
  sign_in_and_start();
  const Answer page = get_signed("/collections");
  ASSERT_EQ(page.status, 200);
  // 9 coins dropped less the 6 sold are the 3 forfeited. The expression allows any white space
  // between words, since the page breaks its lines inside the sentence.
  EXPECT_TRUE(std::regex_search(
      page.body, std::regex("1 coin box: \u20b19 in coins not collected\\s+yet, \u20b13 of it\\s+"
                            "forfeited[^)]*\\)\\s+\\(\u20b19 in coins ever\\)")))
      << page.body;
  EXPECT_TRUE(std::regex_search(
      page.body, std::regex("<tr data-key=\"opi\">\\s*<td>[^<]*</td>\\s*<td>\u20b19\\s*<br><small "
                            "class=\"forfeited\">\u20b13 of it forfeited \\(bought no time\\)")));

  EXPECT_EQ(post_signed("/collections/collect", "device_key=opi&record_count=1&counted_coins=9")
                .location(),
            "/collections?flash=collected");
  // The collection took the forfeited coins too, so none are left to mention.
  EXPECT_FALSE(has(get_signed("/collections").body, "forfeited"));
  // Two more coins with no sale: they are expected in full, although both are forfeited, and one
  // is counted. The missing coin is not carried over: the collection after it expects 0.
  dropped(9, 2);
  EXPECT_EQ(post_signed("/collections/collect", "device_key=opi&record_count=1&counted_coins=1")
                .location(),
            "/collections?flash=collected");
  EXPECT_EQ(post_signed("/collections/collect", "device_key=opi&record_count=1&counted_coins=4")
                .location(),
            "/collections?flash=collected");
  EXPECT_EQ(scalar("SELECT group_concat(expected_coins || ':' || counted_coins, ' ') FROM "
                   "(SELECT * FROM cashbox_ledger ORDER BY id)"),
            "9:9 2:1 0:4");
  const std::vector<std::string> audit = audit_rows();
  // The third row from the end is the first collection, since viewing pages adds no audit rows.
  EXPECT_EQ(audit.at(audit.size() - 3),
            R"(collection.record|{"expected_coins": "9", "counted_coins": "9"}|10.0.10.50)");
  // Expected, counted and variance of each past collection, newest first.
  const std::string history = get_signed("/collections").body;
  // Three cells of amounts and then an empty note, which ends the row; that anchors the match to
  // the last columns.
  const std::regex amounts(
      "<td>([^<]*)</td>\\s*<td>([^<]*)</td>\\s*<td>([^<]*)</td>\\s*<td></td></tr>");
  std::vector<std::string> shown;
  for (auto it = std::sregex_iterator(history.begin(), history.end(), amounts);
       it != std::sregex_iterator(); ++it) {
    shown.push_back((*it)[1].str() + " " + (*it)[2].str() + " " + (*it)[3].str());
  }
  // Counted less expected, with a sign unless it is 0: 4 - 0 is +4, 1 - 2 is -1, 9 - 9 is 0.
  EXPECT_EQ(shown, (std::vector<std::string>{"\u20b10 \u20b14 +\u20b14", "\u20b12 \u20b11 -\u20b11",
                                             "\u20b19 \u20b19 \u20b10"}))
      << history;
}

// The coins of a purchase still under way are in the box but have bought nothing yet: the page
// says so, and calls them forfeited only once the purchase ended without them. The sales
// column counts vouchers and says so.
TEST_F(SalesProgram, CollectionsSayTheCoinsOfAPurchaseUnderWay) {
  taluvex::cashbox_ledger::init();
  for (int i = 0; i < 3; ++i) {
    exec_sql("INSERT INTO coin_events (ts_unix, ts_monotonic_ns) VALUES (1000, " +
             std::to_string(i) + ")");
  }
  // The purchase began when one coin had been counted, so of the three coins two are its own and
  // the first one is forfeited.
  exec_sql("INSERT INTO coin_sessions (client_ip, kind, mac, voucher_code, baseline_event_count, "
           "started_at) VALUES ('10.0.10.60', 'paying', NULL, NULL, 1, 1000)");
  sign_in_and_start();
  const std::string open = get_signed("/collections").body;
  EXPECT_TRUE(std::regex_search(
      open, std::regex("\u20b13 in coins not collected\\s+yet, \u20b11 of it\\s+forfeited[^)]*\\),"
                       "\\s+\u20b12 of it in a purchase under way \\(not bought yet\\)")))
      << open;
  EXPECT_TRUE(has(open, "class=\"under-way\">\u20b12 of it in a purchase under way"));
  EXPECT_TRUE(has(open, "<th>New vouchers</th>"));

  // With the session gone and nothing bought, its two coins join the first: all three are
  // forfeited, and the page no longer speaks of a purchase.
  exec_sql("DELETE FROM coin_sessions");  // the purchase cancelled
  const std::string ended = get_signed("/collections").body;
  EXPECT_TRUE(has(ended, "class=\"forfeited\">\u20b13 of it forfeited")) << ended;
  EXPECT_FALSE(has(ended, "under way"));
}

TEST_F(SalesProgram, SalesSyncPagesItsOutbox) {
  taluvex::report_log::init();
  std::string values;
  // The first 20 have an acked_at and count as synced; the other 100 are pending.
  for (int i = 1; i <= 120; ++i) {
    values += std::string(i > 1 ? "," : "") + "('T', " + std::to_string(i) + ", " +
              std::to_string(1000 + i) + ", 'C" + std::to_string(i) + "', 5, 60, 'vend', " +
              (i <= 20 ? "2000" : "NULL") + ")";
  }
  exec_sql("INSERT INTO sale_records(tlx_id, event_id, ts_unix, code, c, m, k, acked_at) VALUES " +
           values);
  sign_in_and_start();
  // An offset past the end goes to the start of the last page, 100 of 120 or 50 of 100. One inside
  // the list is taken as it is, so 30 starts at row 31. A fraction or a negative one means the
  // first page. " synced" is not trimmed, so it is no filter and all 120 are listed.
  const struct Case {
    const char* query;
    const char* range;
  } cases[] = {
      {"?offset=500", "101&ndash;120 of 120"},
      {"?offset=30", "31&ndash;80 of 120"},
      {"?offset=2.5", "1&ndash;50 of 120"},
      {"?only=PENDING&offset=100", "51&ndash;100 of 100"},
      {"?only=synced&offset=-5", "1&ndash;20 of 20"},
      {"?only=+synced", "1&ndash;50 of 120"},
  };
  for (const Case& c : cases) {
    const Answer page = get_signed(std::string("/sales-sync") + c.query);
    ASSERT_EQ(page.status, 200) << c.query;
    EXPECT_TRUE(has(page.body, std::string("id=\"sync-range\">") + c.range)) << c.query;
  }
  exec_sql("DELETE FROM sale_records");
  // An empty list starts at 0 and not at 1, and the offset of 70 does not matter.
  EXPECT_TRUE(has(get_signed("/sales-sync?offset=70").body, "id=\"sync-range\">0&ndash;0 of 0"));
}

// The sales pages say counts with their nouns, sums without a trailing ".0", and the stored
// keys of ranges, sources, sale kinds and states and audit actions in words; the forms still
// post the keys.
TEST_F(SalesProgram, TheSalesPagesSayTheirValuesInWords) {
  const std::int64_t now = time(nullptr);
  // The 5 pesos include the extension of 3 recorded below, so the first sale was 2. With the 5 of
  // ESPV0001 that is 10 pesos in 3 payments, the 3.33 looked for; the free batch voucher is no
  // payment.
  voucher({"VEND0001", "active", "aa:bb:cc:00:00:01", now - 60, "vend", 5});
  voucher({"BTCH0001", "pending", "", now - 50, "batch"});
  voucher({"ESPV0001", "active", "aa:bb:cc:00:00:02", now - 40, "esp", 5});
  // Names the segment the sale came from, which the voucher list shows in brackets.
  exec_sql("UPDATE vouchers SET source_vlan = 20 WHERE code = 'ESPV0001'");
  // The first sale has no acked_at and is the one shown as waiting; the second is reported.
  exec_sql("INSERT INTO sale_records(tlx_id, event_id, ts_unix, code, c, m, k, acked_at) VALUES "
           "('T', 1, " + std::to_string(now - 60) + ", 'VEND0001', 5, 60, 'vend', NULL), "
           "('T', 2, " + std::to_string(now - 30) + ", 'VEND0001', 3, 30, 'extend', " +
           std::to_string(now - 20) + ")");
  exec_sql("INSERT INTO audit_log(ts_unix, actor, action, target_kind, target_id, details_json, "
           "ip) VALUES (" + std::to_string(now - 10) +
           ", 'owner', 'system.lan-subnet.apply', 'lan', '10.0.20.0/24', NULL, '10.0.10.50')");
  sign_in_and_start();
  const struct Case {
    const char* path;
    std::vector<std::string> shown;
    std::vector<std::string> not_shown;
  } cases[] = {
      {"/sales?range=all",
       {"id=\"sales-avg\">3.33<", "id=\"sales-per\">a payment<",
        "<option value=\"7d\">the last 7 days</option>",
        "<option value=\"all\" selected>all time</option>",
        "<option value=\"vend\">coin sale</option>", "<td>coin sale</td>"},
       {"5.0", ">7d<", "<td>vend</td>"}},
      // Each source says what it counts: extensions are no vouchers issued.
      {"/sales?source=extend&range=all",
       {"id=\"sales-per\">an extension<", "<td>extension</td>",
        "id=\"sales-extensions\">1<"},
       {"issued", "a voucher sold", "<td>coin sale</td>"}},
      {"/sales?source=vend&range=all",
       {"id=\"sales-per\">a voucher sold<", "Their extensions are under \u201cextension\u201d"},
       {"<td>extension</td>", "sales-extensions"}},
      {"/vouchers",
       {"<td class=\"source\">coin sale</td>", "<td class=\"source\">printed batch</td>",
        "<td class=\"source\">sub-vendo sale (VLAN 20)</td>"},
       {">vend<", ">batch<", ">esp "}},
      {"/sales-sync",
       {"1 sale waiting", "<td>coin sale</td>", "<td>extension</td>", "<td>waiting</td>",
        "<td>reported</td>", "Each row is one sale: a coin purchase, an extension"},
       {"1 sales", "<td>vend</td>", "<td>extend</td>", "<td>pending</td>",
        "the Sales page counts them all"}},
      {"/audit", {"System: LAN subnet apply"}, {">system.lan-subnet.apply<"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Answer page = get_signed(c.path);
    ASSERT_EQ(page.status, 200) << page.head;
    for (const std::string& words : c.shown) EXPECT_TRUE(has(page.body, words)) << words;
    // The keys are looked for between tags, as in ">7d<", because as the value of an option they
    // have to stay.
    for (const std::string& raw : c.not_shown) EXPECT_FALSE(has(page.body, raw)) << raw;
  }
}

TEST_F(SalesProgram, EveryPageNeedsASession) {
  // Started without signing in, so no request here has a cookie.
  start();
  for (const char* target : {"/vouchers", "/vouchers/print", "/rates", "/sales", "/audit",
                             "/audit/export.csv", "/collections", "/sales-sync"}) {
    EXPECT_EQ(ask(get(target)).location(), "/login") << target;
  }
  for (const char* target :
       {"/vouchers/X/revoke", "/vouchers/X/extend", "/rates/1/toggle", "/collections/collect"}) {
    // The origin is the right one and the form has fields that the handlers read, so what turns
    // the post away is the missing session. It is a 302 to the sign-in, not the 303 a finished
    // batch answers with.
    const Answer answer = ask(post(target, "minutes=5&device_key=opi", SAME_SITE));
    EXPECT_EQ(answer.status, 302) << target;
    EXPECT_EQ(answer.location(), "/login") << target;
  }
}

}  // namespace
