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
      EXPECT_TRUE(has(page, "<td>10 coin(s)</td>"));
      EXPECT_TRUE(has(page, "data-own-coin=\"1\""));
      EXPECT_TRUE(has(page, "data-sub-vendo=\"\""));
    }
    c.after();
  }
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
  EXPECT_FALSE(has(page, "coin(s)</td>"));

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
