// The login page through the real program: a connected device goes on to its status page, a
// device a disconnect paused is put back online by its MAC, everyone else gets the page with
// the resume card of the session they may come back to. The customers' interfaces carry the
// MACs the test says, and the box learns them as it would.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <optional>
#include <string>

#include "common/lan/remote_vendos.hpp"
#include "nft_gate.hpp"
#include "portal_fixture.hpp"
#include "program.hpp"

namespace taluvex::portal::testing {
namespace {

using taluvex::testing::exec_sql;
using taluvex::testing::put_config;

const std::string MAC = "02:aa:00:00:00:50";
const std::string V12_MAC = "02:aa:00:00:12:02";

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

void voucher(const std::string& code, const std::string& status, int manual_pause,
             std::int64_t used = 0, std::int64_t expires_in = 3600, std::int64_t seen_ago = 60,
             const std::string& mac = MAC) {
  db::exec(
      "INSERT INTO vouchers (code, mac, minutes_total, minutes_used, validity_minutes, "
      "created_at, first_used_at, last_seen_at, expires_at, status, source, paid_pesos, "
      "paid_coins, manual_pause, client_ip) VALUES (?, ?, 60, ?, 120, 1, 1, ?, ?, ?, 'vend', 5, "
      "5, ?, '10.0.10.99')",
      code, mac, used, now() - seen_ago, now() + expires_in, status, manual_pause);
}

void paused_grant(const std::string& name, std::int64_t vlan, const std::string& mac) {
  db::exec(
      "INSERT INTO guest_grants (vlan, ros_id, name, mac, limit_uptime_s, used_s, expires_at, "
      "status, manual_pause, created_at, updated_at) VALUES (?, '*1', ?, ?, 3600, 600, ?, "
      "'paused', 0, 1, 1)",
      vlan, name, mac, now() + 3600);
}

// A voucher bought at the box and not connected yet, by the device with buyer_mac.
void bought(const std::string& code, const std::string& buyer_mac) {
  db::exec(
      "INSERT INTO vouchers (code, mac, minutes_total, validity_minutes, created_at, expires_at, "
      "status, source, paid_pesos, paid_coins, buyer_ip, buyer_mac) VALUES (?, '', 60, 120, ?, "
      "?, 'pending', 'vend', 5, 5, '10.0.10.50', ?)",
      code, now(), now() + 3600, buyer_mac);
}

std::string status_of(const std::string& code) {
  return text_of("SELECT status FROM vouchers WHERE code = '" + code + "'");
}

class Login : public PortalProgram {
 protected:
  void SetUp() override {
    PortalProgram::SetUp();
    run_ok({"ip", "-n", "lan", "link", "set", "lan0", "address", MAC});
    run_ok({"ip", "-n", "v12", "link", "set", "v120", "address", V12_MAC});
    run_ok({"ip", "neigh", "replace", V12_CLIENT, "lladdr", V12_MAC, "dev", "eth0.12", "nud",
            "stale"});
    lan_device_known(true);
  }
  // The box's entry for the LAN customer: one naming its MAC, or a NOARP one, which carries
  // the box's answers but names no device.
  static void lan_device_known(bool known) {
    run_ok({"ip", "neigh", "replace", LAN_CLIENT, "lladdr", MAC, "dev", "eth1", "nud",
            known ? "stale" : "noarp"});
  }
  // The page or the redirect, and how many ip processes it took.
  std::pair<Reply, std::size_t> login(const std::string& ns = "lan",
                                      const std::string& host = "10.0.10.1") {
    const std::size_t before = fake_.calls("ip").size();
    Reply r = http(ns, "GET", "/login", "", host);
    return {r, fake_.calls("ip").size() - before};
  }
  static bool has(const Reply& r, const std::string& text) {
    return r.body.find(text) != std::string::npos;
  }

  WatchedIp ip_{fake_};
};

TEST_F(Login, EachKindOfDevice) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    int status;
    std::string resume_code;  // the card's code on a 200, empty: no card
    std::function<void()> after;
  };
  const Case cases[] = {
      {"unknown device", [] {}, 200, "", [] {}},
      {"no neighbour entry",
       [&] {
         lan_device_known(false);
         voucher("PAUSE222", "paused", 0);
       },
       200, "", [] { EXPECT_EQ(status_of("PAUSE222"), "paused"); }},
      {"connected",
       [] {
         voucher("ACTV2222", "active", 0);
         voucher("PAUSE222", "paused", 0);
         nft::add_authorized_mac(MAC, 60);
       },
       302, "", [] { EXPECT_EQ(status_of("PAUSE222"), "paused"); }},
      {"paused by a disconnect", [] { voucher("DISC2222", "paused", 0); }, 302, "",
       [] {
         EXPECT_EQ(text_of("SELECT status || '|' || client_ip FROM vouchers"), "active|10.0.10.50");
         EXPECT_EQ(authorized().count(MAC), 1u);
       }},
      {"paused by the customer", [] { voucher("MANU2222", "paused", 1, 20); }, 200, "MANU2222",
       [] { EXPECT_EQ(status_of("MANU2222"), "paused"); }},
      {"auto-reconnect off",
       [] {
         put_config("portal_mac_auto_reconnect", "False");
         voucher("DISC2222", "paused", 0);
       },
       200, "DISC2222", [] { EXPECT_EQ(status_of("DISC2222"), "paused"); }},
      {"the later of two",
       [] {
         voucher("EARLIER2", "paused", 0, 0, 3600, 300);
         voucher("LATER222", "paused", 0, 0, 3600, 30);
       },
       302, "",
       [] {
         EXPECT_EQ(status_of("LATER222"), "active");
         EXPECT_EQ(status_of("EARLIER2"), "paused");
       }},
      {"lapsed or used up",
       [] {
         voucher("LAPSED22", "paused", 0, 0, -1);
         voucher("USEDUP22", "paused", 0, 60);
       },
       200, "", [] { EXPECT_EQ(status_of("LAPSED22"), "paused"); }},
      {"a paused grant", [] { paused_grant("GRANT12", 12, MAC); }, 302, "",
       [] { EXPECT_EQ(text_of("SELECT status FROM guest_grants"), "active"); }},
      {"a voucher it bought and never connected",
       [] {
         voucher("MANU2222", "paused", 1, 20);
         bought("BOUGHT22", MAC);
         bought("THEIRS22", "02:aa:00:00:00:99");
       },
       200, "BOUGHT22", [] {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec_sql(
        "DELETE FROM vouchers; DELETE FROM guest_grants; DELETE FROM config WHERE key = "
        "'portal_mac_auto_reconnect'");
    nft::remove_authorized_mac(MAC);
    lan_device_known(true);
    c.setup();
    const auto [page, ip_runs] = login();
    EXPECT_EQ(page.status, c.status);
    EXPECT_EQ(ip_runs, 0u) << "the neighbour table is read without a process";
    if (c.status == 302) {
      EXPECT_EQ(page.location, "/status");
    }
    if (c.status == 200) {
      EXPECT_EQ(has(page, "data-code=\"" + c.resume_code + "\""), !c.resume_code.empty());
      EXPECT_TRUE(has(page, "<td>1 coin</td>"));
      EXPECT_TRUE(has(page, "<td>10 coins</td>"));
      EXPECT_TRUE(has(page, "data-own-coin=\"1\""));
      EXPECT_TRUE(has(page, "data-sub-vendo=\"\""));
    }
    c.after();
  }
}

// A board may name a grant anything: the card shows the name as text, never as markup.
TEST_F(Login, TheResumeCardShowsACodeAsText) {
  db::exec(
      "INSERT INTO guest_grants (vlan, ros_id, name, mac, limit_uptime_s, used_s, expires_at, "
      "status, manual_pause, created_at, updated_at) VALUES (12, '*1', ?, ?, 3600, 600, ?, "
      "'paused', 1, 1, 1)",
      R"x(<img src=x onerror="alert(1)">)x", MAC, now() + 3600);
  const Reply page = login().first;
  ASSERT_EQ(page.status, 200);
  EXPECT_FALSE(has(page, "<img")) << page.body;
  EXPECT_TRUE(has(page, "<strong>&lt;img src=x onerror=")) << page.body;
}

// A voucher that changed between the reconnect's read and its write is not reconnected, and
// the MAC the reconnect authorized is taken out again: the page is shown.
TEST_F(Login, AReconnectLeavesAVoucherChangedMeanwhile) {
  struct Case {
    const char* name;
    std::string change;  // committed while the reconnect waits to write
    std::string row;     // status|manual_pause|mac after
  };
  const Case cases[] = {
      {"taken by another device",
       "UPDATE vouchers SET status = 'active', mac = '02:aa:00:00:00:99'",
       "active|0|02:aa:00:00:00:99"},
      {"paused by the customer", "UPDATE vouchers SET manual_pause = 1", "paused|1|" + MAC},
      {"a write that fails",
       "CREATE TRIGGER refuse BEFORE UPDATE ON vouchers BEGIN SELECT RAISE(ABORT, 'disk I/O "
       "error'); END",
       "paused|0|" + MAC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec_sql("DROP TRIGGER IF EXISTS refuse; DELETE FROM vouchers");
    nft::remove_authorized_mac(MAC);
    voucher("DISC2222", "paused", 0);
    NftGate gate(fake_, "add element");
    const Reply page = gate.around([this] { return login().first; }, [&] { exec_sql(c.change); });
    EXPECT_EQ(page.status, 200) << page.location;
    EXPECT_EQ(text_of("SELECT status || '|' || manual_pause || '|' || mac FROM vouchers"), c.row);
    EXPECT_EQ(authorized().count(MAC), 0u);
  }
}

// As the connect of a grant: the MAC first, then the grant turns active; a grant that cannot
// be written takes the MAC out again.
TEST_F(Login, AGrantReconnectAuthorizesBeforeItWrites) {
  paused_grant("GRANT10", 10, MAC);
  {
    NftGate gate(fake_, "add element");
    const Reply page =
        gate.around([this] { return login().first; },
                    [] { EXPECT_EQ(text_of("SELECT status FROM guest_grants"), "paused"); });
    EXPECT_EQ(page.status, 302);
  }
  EXPECT_EQ(text_of("SELECT status FROM guest_grants"), "active");
  EXPECT_EQ(authorized().count(MAC), 1u);

  exec_sql(
      "UPDATE guest_grants SET status = 'paused'; CREATE TRIGGER refuse BEFORE UPDATE ON "
      "guest_grants BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
  nft::remove_authorized_mac(MAC);
  EXPECT_EQ(login().first.status, 200);
  EXPECT_EQ(authorized().count(MAC), 0u);
}

// After a restart the authorized set is empty while rows still say active: such a device is
// not online, and gets its resume card instead of a status page that says it is.
TEST_F(Login, AnActiveVoucherWhoseMacIsNotAuthorizedIsOfferedItsCard) {
  voucher("BOOT2222", "active", 0, 20);
  const Reply root = http("lan", "GET", "/");
  EXPECT_EQ(root.location, "/login");
  EXPECT_EQ(http("lan", "GET", "/status").location, "/login");
  const auto [page, ip_runs] = login();
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(has(page, R"(data-code="BOOT2222")"));
  EXPECT_TRUE(has(page, "has 40 min left"));

  nft::add_authorized_mac(MAC, 60);
  EXPECT_EQ(http("lan", "GET", "/").location, "/status");
  EXPECT_EQ(login().first.location, "/status");
}

TEST_F(Login, ASegmentClient) {
  remote_vendos::insert_row(12);
  voucher("CENTRAL2", "paused", 0, 0, 3600, 60, V12_MAC);
  const auto [page, ip_runs] = login("v12", "10.0.12.1");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(ip_runs, 0u);
  // Its segment does not share the central pool: that voucher is nobody's business here.
  EXPECT_EQ(status_of("CENTRAL2"), "paused");
  EXPECT_FALSE(has(page, "data-code="));
  EXPECT_TRUE(has(page, "data-sub-vendo=\"1\""));
  EXPECT_TRUE(has(page, "data-sub-ready=\"\""));
  EXPECT_TRUE(has(page, "Rates are shown at the coin box."));
  EXPECT_FALSE(has(page, "coins</td>"));

  exec_sql("UPDATE remote_vendos SET esp_ip = '10.0.12.250' WHERE vlan = 12");
  EXPECT_TRUE(has(login("v12", "10.0.12.1").first, "data-sub-ready=\"1\""));

  paused_grant("GRANT12", 12, V12_MAC);
  const Reply resumed = login("v12", "10.0.12.1").first;
  EXPECT_EQ(resumed.status, 302);
  EXPECT_EQ(text_of("SELECT status FROM guest_grants"), "active");
  EXPECT_EQ(authorized().count(V12_MAC), 1u);
}

}  // namespace
}  // namespace taluvex::portal::testing
