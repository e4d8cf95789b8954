// The operator's pages read as words, not as the system's own forms of a value: every page of
// the table, fetched from the real admin over HTTP, holds its words and none of the raw form
// they stand for (a throttle key, an audit entry's JSON, a port's role code and bare speed,
// NetworkManager's state number, the board's pin names on a computer without its header, a
// count with the wrong noun, the own coin slot of a server that has none).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "admin/frame/audit.hpp"
#include "admin/frame/password.hpp"
#include "admin/frame/words.hpp"
#include "common/base/clock.hpp"
#include "common/config/hardware.hpp"
#include "common/lan/address_reservations.hpp"
#include "common/lan/remote_vendos.hpp"
#include "common/records/cashbox_ledger.hpp"
#include "fake_nm.hpp"
#include "lan_box.hpp"
#include "links.hpp"
#include "program.hpp"

namespace taluvex::admin::testing {
namespace {

using taluvex::testing::exec_sql;

// Pins the edges of each wording. Speeds turn to Gbit/s at 1000, so 999 stays in Mbit/s, 2500
// keeps its fraction as 2.5 and 10000 shows none; 0 becomes a dash. A device state loses its
// number and brackets only when it begins with the number: "connected (externally)" stays whole.
TEST(Words, ValuesReadAsWords) {
  // In details, empty strings and nulls are left out, and an object holding nothing but nulls goes
  // with them, as caps does. Underscores become spaces, and a time of 0 stays 0 instead of turning
  // into a date.
  const struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {words::link_speed(100), "100 Mbit/s"},
      {words::link_speed(999), "999 Mbit/s"},
      {words::link_speed(1000), "1 Gbit/s"},
      {words::link_speed(2500), "2.5 Gbit/s"},
      {words::link_speed(10000), "10 Gbit/s"},
      {words::link_speed(0), "\u2014"},
      {words::device_state("100 (connected)"), "connected"},
      {words::device_state("20 (unavailable)"), "unavailable"},
      {words::device_state("unknown"), "unknown"},
      {words::device_state("connected (externally)"), "connected (externally)"},
      {words::wan_mode("dhcp"), "DHCP (from the modem)"},
      {words::wan_mode("unknown"), "not set up"},
      {words::device_key("mac:56:b3:bc:00:00:01"), "MAC 56:b3:bc:00:00:01"},
      {words::device_key("ip:10.0.10.157"), "IP address 10.0.10.157"},
      {words::device_key("other"), "other"},
      {words::details({{"found", 1}, {"enabled", true}, {"error", ""}, {"note", nullptr}}),
       "found: 1; enabled: yes"},
      {words::details({{"pool_start", "10.0.12.50"}, {"vlans", {11, 12}}}),
       "pool start: 10.0.12.50; vlans: 11, 12"},
      {words::details({{"locked_until_unix", 0}, {"caps", {{"total_up_kbps", nullptr}}}}),
       "locked until: 0"},
      {words::details({{"caps", {{"total_up_kbps", 5000}}}}), "caps: (total up kbps: 5000)"},
      {words::details(nullptr), ""},
      {words::details("plain"), "plain"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// Prepares a box with an owner password but does not start the admin: the test first writes its
// rows and then calls start() itself.
class PageWords : public AdminProgram {
 protected:
  void SetUp() override {
    // GoogleTest runs only the override, so the base's set-up has to be called by hand.
    AdminProgram::SetUp();
    address_reservations::init();
    remote_vendos::init();
    audit::init_audit_log();
    cashbox_ledger::init();
    taluvex::testing::add_link("eth0");
    taluvex::testing::deploy_lan_files(nm_);
    nm_.rule("say", "-t -f NAME,DEVICE connection show --active", "taluvex-wan-dhcp:eth0\n");
    // The raw state that the system and wizard cases then require to be absent from their pages,
    // with "connected" in its place.
    nm_.rule("say", "-g GENERAL.STATE device show eth0", "100 (connected)\n");
    set_up_box(password::hash_password("owner pass"));
  }

  // Built on the base class's fake_, which is constructed before this member and destroyed after
  // it.
  taluvex::testing::FakeNetworkManager nm_{fake_};
};

TEST_F(PageWords, EveryPageShowsWordsNotRawValues) {
  // One reading of the clock serves all the rows, so the sale falls on today and the lock, ending
  // 600 seconds later, is still running when the page is fetched.
  const std::int64_t now = clock::now_unix();
  // No columns are named, so the five values must follow the table's own column order.
  exec_sql("INSERT INTO abuse_throttle VALUES ('mac:56:b3:bc:00:00:01', 3, " + std::to_string(now) +
           ", " + std::to_string(now + 600) + ", 1)");
  // 1700000000 is 14 November 2023, 22:13 UTC, which is already the 15th in zones further east.
  // The expected text stops at "2023-11-1" so that it fits both days.
  exec_sql(
      "INSERT INTO audit_log(ts_unix, actor, action, target_kind, target_id, details_json, "
      "ip) VALUES (" +
      std::to_string(now) +
      ", 'owner', 'abuse.manual_lock', 'abuse', "
      "'mac:56:b3:bc:00:00:01', '{\"lock_minutes\": 30, \"locked_until_unix\": 1700000000}', "
      "'10.0.10.50')");
  // One custom voucher sold today: the own slot of this server took no coin.
  exec_sql(
      "INSERT INTO vouchers(code, mac, minutes_total, validity_minutes, created_at, "
      "expires_at, first_used_at, status, source, paid_pesos, paid_coins) VALUES "
      "('WORDS001', 'aa:bb:cc:00:00:01', 60, 120, " +
      std::to_string(now) + ", 4000000000, " + std::to_string(now) + ", 'active', 'custom', 6, 0)");
  exec_sql("INSERT INTO config(key, value, updated_at) VALUES ('device_role', 'server', 0)");
  start();
  // The plus sign is the form encoding of the space in "owner pass".
  const std::string cookie = sign_in("password=owner+pass");

  // The system page words its pins by the board, so the expected and the forbidden text both
  // switch on this.
  const bool pin_header = hardware::supports_vendo();
  // The wizard's steps show while it is not finished: its case comes last.
  const struct Case {
    const char* path;
    // Markup is part of many of these strings on purpose: ">mac:56:b3:bc:00:00:01<" matches the
    // raw key only as an element's visible text, not inside an attribute.
    std::vector<std::string> shown;
    std::vector<std::string> not_shown;
  } cases[] = {
      {"/abuse", {"<td class=\"device\">MAC 56:b3:bc:00:00:01</td>"}, {">mac:56:b3:bc:00:00:01<"}},
      {"/audit",
       {"<td>abuse MAC 56:b3:bc:00:00:01</td>", "lock minutes: 30; locked until: 2023-11-1"},
       {"lock_minutes", "1700000000", "mac:56:b3"}},
      {"/network",
       {"<td>internet uplink + VLAN trunk</td>", "<td>primary LAN (customers)</td>",
        "<td>10 Gbit/s</td>"},
       {"wan internet uplink", "lan primary", "<td>10000</td>"}},
      {"/system",
       {"id=\"wan-mode\">DHCP (from the modem)<", "id=\"wan-link\">connected<",
        pin_header ? "PA12 (header pin 3,  I2C0_SDA)" : "selected>line 12<"},
       {"100 (connected)", pin_header ? "id=\"gpio-no-header\"" : "header pin"}},
      {"/dashboard",
       {"id=\"sales-today-count\">1</span> voucher,",
        "id=\"sales-lifetime-count\">1</span> voucher,"},
       {"vouchers,"}},
      {"/collections",
       {"0 coin boxes:", "emptied: \u20b16, paid without coins.", "No coin box:"},
       {"This vendo (coin slot)", "since the last collections"}},
      {"/wizard/wan",
       {"Now: <span id=\"wan-mode\">DHCP (from the modem)</span>",
        "the link is <span id=\"wan-link\">connected</span>"},
       {"100 (connected)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Written while the admin is running and not set back, so a case placed after the wizard's
    // would also see an unfinished wizard.
    if (std::string(c.path).starts_with("/wizard/"))
      taluvex::testing::put_config("wizard_completed", "0");
    const Answer page = ask(get(c.path, with_cookie(cookie)));
    // Stops the test here, because a redirect or an error page would pass the checks for absent
    // text without showing anything.
    ASSERT_EQ(page.status, 200) << page.head;
    for (const std::string& words : c.shown) {
      EXPECT_NE(page.body.find(words), std::string::npos) << words << "\n" << page.body;
    }
    for (const std::string& raw : c.not_shown) {
      // Absence proves little by itself; the words found above show that the part of the page in
      // question was really there.
      EXPECT_EQ(page.body.find(raw), std::string::npos) << raw;
    }
  }
}

}  // namespace
}  // namespace taluvex::admin::testing
