// The router-API login and walled-garden posts in the sandbox: the settings stored as a pair or
// not at all, the dnsmasq file rewritten (fake systemctl restarts it) and the real firewall set
// emptied when the walled garden goes off.
#include "admin/pppoe/router_access.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/lan/dnsmasq_render.hpp"
#include "network_fixture.hpp"
#include "support.hpp"

namespace net = taluvex::admin::network;
using taluvex::testing::audit_rows;
using taluvex::testing::config_rows;
using taluvex::testing::LogCapture;
using taluvex::testing::put_config;
using taluvex::testing::read_file;

namespace {

// This address is what the save's log line ends with; a default-constructed caller is logged as
// "?" instead.
const net::Caller OPERATOR{"10.0.10.50"};

bool has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// Asks the real nft for the live set, so the checks see what the kernel holds and not what the
// config says.
std::string garden_set() {
  return taluvex::command::run({"nft", "list", "set", "inet", "taluvex", "walled_garden"}).out;
}

using RouterAccess = taluvex::testing::NetworkBox;

}  // namespace

TEST_F(RouterAccess, CredentialsAreTrimmedAndAnEmptyPasswordKeepsTheStoredOne) {
  LogCapture logs;
  // 64 characters is the longest value accepted. With a space on each side the field arrives as
  // 66, so trimming has to come before the length check.
  const std::string longest(64, 'p');
  EXPECT_EQ(net::api_credentials(OPERATOR, "  board \t", " " + longest + " "),
            net::flash("api_creds_saved"));
  EXPECT_EQ(config_rows().at("rosapi_user"), "board");
  EXPECT_EQ(config_rows().at("rosapi_pass"), longest);
  EXPECT_EQ(audit_rows().back().action, "network.api-credentials");
  // The audit row names the user only; the password stays out of it.
  EXPECT_EQ(audit_rows().back().details, R"({"user": "board"})");
  EXPECT_TRUE(logs.contains("API credentials updated (user=board) from 10.0.10.50"));

  // Two spaces trim to an empty password, which keeps the stored one while the user name still
  // changes.
  EXPECT_EQ(net::api_credentials({}, "renamed", "  "), net::flash("api_creds_saved"));
  EXPECT_EQ(config_rows().at("rosapi_user"), "renamed");
  EXPECT_EQ(config_rows().at("rosapi_pass"), longest);
  EXPECT_TRUE(logs.contains("API credentials updated (user=renamed) from ?"));

  const std::size_t audited = audit_rows().size();
  // A blank user is refused although a blank password is not. 65 characters is one over the limit
  // for either field. The newline and the U+2028 line separator sit inside the name, where
  // trimming cannot reach them.
  for (const auto& [user, pass] : {std::pair<std::string, std::string>{"", "secret"},
                                   {"  ", "secret"},
                                   {std::string(65, 'u'), "secret"},
                                   {"board", std::string(65, 'p')},
                                   {"bo\nard", "secret"},
                                   {"bo\u2028ard", "secret"}}) {
    EXPECT_EQ(net::api_credentials(OPERATOR, user, pass), net::error("api_creds_invalid")) << user;
  }
  EXPECT_EQ(config_rows().at("rosapi_user"), "renamed");
  EXPECT_EQ(audit_rows().size(), audited);
  // The refused password of 65 p's contains the 64 of the stored one, so this search catches
  // either of them in a log line.
  for (const std::string& line : logs.lines()) EXPECT_FALSE(has(line, longest)) << line;
}

TEST_F(RouterAccess, ACredentialPairIsStoredWholeOrNotAtAll) {
  LogCapture logs;
  // Both rows must exist first: the trigger below fires on UPDATE, not on the insert of a new row.
  put_config("rosapi_user", "old-user");
  put_config("rosapi_pass", "old-pass");
  // RAISE(ABORT) undoes just the failing statement. A user name written earlier in the same
  // transaction is taken back only by a rollback, which the old-user check below proves.
  taluvex::testing::exec_sql(
      "CREATE TRIGGER no_pass BEFORE UPDATE ON config WHEN NEW.key = 'rosapi_pass' "
      "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  EXPECT_EQ(net::api_credentials(OPERATOR, "new-user", "new-pass"),
            net::error("api_creds_save_failed"));
  EXPECT_EQ(config_rows().at("rosapi_user"), "old-user");
  EXPECT_EQ(config_rows().at("rosapi_pass"), "old-pass");
  EXPECT_TRUE(logs.contains("API credential save failed: refused by the test"));
  EXPECT_TRUE(audit_rows().empty());
}

TEST_F(RouterAccess, TheWalledGardenIsNormalisedRenderedAndEmptiedWhenOff) {
  // The switch is read trimmed and in any case. In the list the "*." prefix and the trailing dot
  // go, letters become lower case, and commas and whitespace both separate: the first two entries
  // become the same example.com, stored once, followed by news.site.
  EXPECT_EQ(net::walled_garden(OPERATOR, " ON ", " *.Example.COM, example.com  news.site.\n"),
            net::flash("walled_garden_saved"));
  EXPECT_EQ(config_rows().at("walled_garden_domains"), "example.com, news.site");
  EXPECT_EQ(config_rows().at("walled_garden_enabled"), "True");
  const std::string conf = read_file(taluvex::dnsmasq_render::MANAGED_PATH);
  EXPECT_TRUE(has(conf, "example.com")) << conf;
  EXPECT_TRUE(has(conf, "walled_garden")) << conf;
  EXPECT_EQ(fake_.calls("systemctl").back(),
            (std::vector<std::string>{"systemctl", "restart", "dnsmasq"}));
  // Unlike the stored row, the audit keeps the list as typed, less its outer whitespace: the
  // capitals, the duplicate and the double space remain.
  EXPECT_EQ(audit_rows().back().details,
            R"({"enabled": true, "domains": "*.Example.COM, example.com  news.site."})");

  // An address put in by hand gives the switch-off something to empty; without it the check after
  // the save would pass on a set that was empty all along.
  taluvex::testing::run_ok({"nft", "add", "element", "inet", "taluvex", "walled_garden",
                            "{ 203.0.113.7 }"});
  ASSERT_TRUE(has(garden_set(), "203.0.113.7"));
  // An empty switch field means off. The domains are sent along and audited all the same.
  EXPECT_EQ(net::walled_garden(OPERATOR, "", "example.com"), net::flash("walled_garden_saved"));
  EXPECT_FALSE(has(garden_set(), "203.0.113.7"));
  EXPECT_FALSE(has(read_file(taluvex::dnsmasq_render::MANAGED_PATH), "walled_garden"));
  EXPECT_EQ(audit_rows().back().details, R"({"enabled": false, "domains": "example.com"})");

  // On with an empty list: accepted, the renderer's default list applies.
  EXPECT_EQ(net::walled_garden(OPERATOR, "1", ""), net::flash("walled_garden_saved"));
  // The row holds the empty string itself; the default list is not written into the settings.
  EXPECT_EQ(config_rows().at("walled_garden_domains"), "");
}

TEST_F(RouterAccess, ARefusedListOrAFailedRestartChangesNothingMore) {
  LogCapture logs;
  put_config("walled_garden_enabled", "True");
  put_config("walled_garden_domains", "example.com");
  // A name without a dot and one with an underscore are refused, and a single bad entry refuses
  // the whole list, even beside a good one.
  for (const char* bad : {"localhost", "under_score.com", "example.com, nodot"}) {
    EXPECT_EQ(net::walled_garden(OPERATOR, "", bad), net::error("walled_garden_invalid")) << bad;
  }
  // The switch did not go off with a refused list.
  EXPECT_EQ(config_rows().at("walled_garden_enabled"), "True");
  EXPECT_TRUE(fake_.calls("systemctl").empty());

  // From here each systemctl call exits 1, so the settings pass validation and the save fails at
  // the dnsmasq restart.
  fake_.answer("systemctl", "", 1, "dnsmasq failed to start");
  taluvex::testing::run_ok({"nft", "add", "element", "inet", "taluvex", "walled_garden",
                            "{ 203.0.113.7 }"});
  EXPECT_EQ(net::walled_garden(OPERATOR, "", "example.com"),
            net::error("walled_garden_save_failed"));
  EXPECT_TRUE(logs.contains("walled garden: dnsmasq reload failed: dnsmasq restart failed"));
  EXPECT_TRUE(has(garden_set(), "203.0.113.7"));  // no flush
  EXPECT_TRUE(audit_rows().empty());
}

// The devices refused as a segment's board tried the credentials that were: a change of either,
// compared with the stored pair in the transaction that stores it, empties every segment's list
// with it, and the flash says so; a save that changes nothing keeps them. A failure of either
// write leaves both as they were.
TEST_F(RouterAccess, ChangedCredentialsEmptyEveryRefusedListWithThem) {
  namespace rv = taluvex::remote_vendos;
  using taluvex::testing::exec_sql;
  using taluvex::testing::record_board;
  LogCapture logs;
  for (const std::int64_t vlan : {12, 13}) {
    rv::insert_row(vlan);
    record_board(vlan, "10.0." + std::to_string(vlan) + ".2",
                 "02:00:00:00:0b:0" + std::to_string(vlan - 10));
  }
  // Records a second device, with another address and MAC, on each segment. The total is two even
  // when the previous case kept its rows, so listing the same devices again adds none.
  const auto list_two = [] {
    for (const std::int64_t vlan : {12, 13}) {
      record_board(vlan, "10.0." + std::to_string(vlan) + ".50",
                   "02:00:00:00:0c:0" + std::to_string(vlan - 10));
    }
    ASSERT_EQ(rv::read_refusals().size(), 2U);
  };

  const struct {
    const char* what;
    const char* stored_user;  // nullptr: no row, the default ("taluvex") answers
    const char* user;
    const char* pass;
    // Selects the expected flash key, the remaining row count and whether the log line appears.
    bool emptied;
  } cases[] = {
      {"the same pair again", "board", "board", "old-pass", false},
      {"the same user, the password left empty", "board", "board", "", false},
      {"the default user saved over none stored", nullptr, "taluvex", "old-pass", false},
      {"a new user name, the password left empty", "board", "renamed", "", true},
      {"a new password", "board", "board", "new-pass", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case saved, and leaves the default-user case with truly no user
    // row.
    exec_sql("DELETE FROM config WHERE key IN ('rosapi_user', 'rosapi_pass')");
    if (c.stored_user) put_config("rosapi_user", c.stored_user);
    put_config("rosapi_pass", "old-pass");
    list_two();
    EXPECT_EQ(net::api_credentials(OPERATOR, c.user, c.pass),
              net::flash(c.emptied ? "api_creds_saved_unlisted" : "api_creds_saved"));
    EXPECT_EQ(rv::read_refusals().size(), c.emptied ? 0U : 2U);
    EXPECT_EQ(logs.contains("2 devices refused as boards no longer listed"), c.emptied);
    // Without this, the line logged by one emptying case would still be found in the next case.
    logs.clear();
  }

  const struct {
    const char* what;
    const char* trigger;
  } failures[] = {
      {"the password cannot be stored",
       "CREATE TRIGGER refused BEFORE UPDATE ON config WHEN NEW.key = 'rosapi_pass' "
       "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END"},
      {"the list cannot be emptied",
       "CREATE TRIGGER refused BEFORE DELETE ON board_refusals "
       "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END"},
  };
  put_config("rosapi_user", "board");
  put_config("rosapi_pass", "old-pass");
  // The list must not be empty: a row trigger on DELETE fires only when there is a row to delete.
  // One setup serves both rounds, since a failed save has to leave everything as it was.
  list_two();
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.what);
    exec_sql(failure.trigger);
    // Both values differ from the stored pair, so the save has to write the password and empty the
    // list, and each trigger gets its turn to stop it.
    EXPECT_EQ(net::api_credentials(OPERATOR, "renamed", "new-pass"),
              net::error("api_creds_save_failed"));
    // Both triggers share one name, so this one must go before the next round creates its own.
    exec_sql("DROP TRIGGER refused");
    EXPECT_EQ(config_rows().at("rosapi_user"), "board");
    EXPECT_EQ(config_rows().at("rosapi_pass"), "old-pass");
    EXPECT_EQ(rv::read_refusals().size(), 2U);
  }
}
