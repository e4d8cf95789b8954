// Pause through the real program: the device leaves the real authorized set and loses its
// mark, tether counters and classes at once, another device keeps its own; its vouchers (or,
// without one, its grant) are paused with the manual mark. Then the status and Session Paused
// pages as the program serves them.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "coin/daemon_process.hpp"
#include "common/base/db.hpp"
#include "common/base/file_lock.hpp"
#include "common/base/text.hpp"
#include "flows.hpp"
#include "held_renewal.hpp"
#include "nft_gate.hpp"
#include "program.hpp"
#include "session/effects.hpp"

namespace taluvex::portal::testing {
namespace {

using taluvex::testing::exec_sql;
using taluvex::testing::TcStandIn;
using taluvex::testing::nft_fixture::client_elements;

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

void pending(const std::string& code) {
  db::exec(
      "INSERT INTO vouchers (code, mac, minutes_total, minutes_used, validity_minutes, "
      "created_at, expires_at, status, source, paid_pesos, paid_coins) VALUES (?, '', 60, 0, "
      "120, ?, ?, 'pending', 'vend', 10, 10)",
      code, now() - 60, now() + 3600);
}

void active(const std::string& code, const std::string& mac, std::int64_t used,
            std::int64_t last_seen_ago) {
  db::exec(
      "INSERT INTO vouchers (code, mac, client_ip, minutes_total, minutes_used, "
      "validity_minutes, created_at, first_used_at, last_seen_at, expires_at, status, source, "
      "paid_pesos, paid_coins) VALUES (?, ?, ?, 60, ?, 120, ?, ?, ?, ?, 'active', 'vend', 10, 10)",
      code, mac, LAN2_CLIENT, used, now() - 600, now() - 500, now() - last_seen_ago,
      now() + 3600);
}

void grant(const std::string& mac) {
  db::exec(
      "INSERT INTO guest_grants (vlan, ros_id, name, mac, limit_uptime_s, used_s, status, "
      "created_at, updated_at) VALUES (12, '*1', 'G-1', ?, 3600, 600, 'active', ?, ?)",
      mac, now() - 600, now() - 600);
}

std::size_t count_with(const std::vector<std::string>& lines, const std::string& part) {
  return static_cast<std::size_t>(std::ranges::count_if(
      lines, [&](const std::string& line) { return line.find(part) != std::string::npos; }));
}

using Pause = PortalProgram;

// The device's open connections to the internet side end with the Pause, both ways, also those
// of an address it uses besides the one it connected from (one a mark was left on); another
// device's go on.
TEST_F(Pause, TheDevicesOpenConnectionsEnd) {
  namespace tt = taluvex::testing;
  constexpr const char* SECOND_ADDRESS = "10.0.10.52";
  std::ofstream("/proc/sys/net/ipv4/ip_forward") << "1\n";
  run_ok({"ip", "-n", "lan", "addr", "add", std::string(SECOND_ADDRESS) + "/24", "dev", "lan0"});
  pending("ONE22222");
  pending("TWO22222");
  ASSERT_EQ(lan_post("/api/voucher/connect", R"({"code":"ONE22222"})").status, 200);
  ASSERT_EQ(http("lan2", "POST", "/api/voucher/connect", R"({"code":"TWO22222"})").status, 200);
  nft::add_client_mark(SECOND_ADDRESS, 52, "eth1");
  tt::ClientFlows mine = tt::open_flows(LAN_CLIENT, "lan", "wan", "192.168.77.50");
  tt::ClientFlows second = tt::open_flows(SECOND_ADDRESS, "lan", "wan", "192.168.77.50");
  tt::ClientFlows other = tt::open_flows(LAN2_CLIENT, "lan2", "wan", "192.168.77.50");

  ASSERT_EQ(lan_post("/api/voucher/logout").status, 200);
  EXPECT_TRUE(tt::flows_stopped(mine));
  EXPECT_TRUE(tt::flows_stopped(second));
  EXPECT_TRUE(tt::flows_carry(other));
}

TEST_F(Pause, TheDeviceLeavesAtOnceAndItsVoucherIsPaused) {
  pending("ONE22222");
  pending("TWO22222");
  ASSERT_EQ(lan_post("/api/voucher/connect", R"({"code":"ONE22222"})").status, 200);
  ASSERT_EQ(http("lan2", "POST", "/api/voucher/connect", R"({"code":"TWO22222"})").status, 200);
  exec_sql("UPDATE vouchers SET minutes_used = 20 WHERE code = 'ONE22222'");
  ASSERT_EQ(lan_get("/status").status, 200);

  const Reply pause = lan_post("/api/voucher/logout");
  ASSERT_EQ(pause.status, 200) << pause.body;
  EXPECT_EQ(pause.body,
            R"({"ok":true,"vouchers_paused":1,"voucher":{"code":"ONE22222","minutes_used":20,)"
            R"("minutes_total":60,"minutes_remaining":40,"expires_at":)" +
                text_of("SELECT expires_at FROM vouchers WHERE code = 'ONE22222'") +
                "}}");
  EXPECT_EQ(authorized(), (std::map<std::string, std::int64_t>{{lan2_mac(), 30}}));
  const std::vector<std::string> marks = client_elements(nft::CLIENT_MARK_MAP);
  EXPECT_EQ(count_with(marks, "10.0.10.50"), 0u);
  EXPECT_EQ(count_with(marks, "10.0.10.51"), 1u);
  for (const char* set : {nft::TETHER_OWN_SET, nft::TETHER_HOP_SET}) {
    const std::vector<std::string> tether = client_elements(set);
    EXPECT_EQ(count_with(tether, "10.0.10.50"), 0u) << set;
    EXPECT_EQ(count_with(tether, "10.0.10.51"), 1u) << set;
  }
  // The paused device's classes are parked (prio 7), the other device's stay a client's.
  for (const char* iface : {"eth1", "eth0"}) {
    const std::vector<std::string> classes =
        text::split(TcStandIn::real({"class", "show", "dev", iface}), '\n');
    EXPECT_EQ(count_with(classes, "htb 1:32 parent 1:1 prio 7 "), 1u) << iface;
    EXPECT_EQ(count_with(classes, "htb 1:33 parent 1:1 prio 0 "), 1u) << iface;
  }
  EXPECT_EQ(text_of("SELECT status || '|' || manual_pause || '|' || mac || '|' || client_ip "
                    "FROM vouchers WHERE code = 'ONE22222'"),
            "paused|1|" + lan_mac() + "|" + LAN_CLIENT);
  EXPECT_EQ(text_of("SELECT status FROM vouchers WHERE code = 'TWO22222'"), "active");

  // The status page is for connected devices; the Session Paused page finds the code by MAC.
  EXPECT_EQ(lan_get("/status").location, "/login");
  const Reply paused_page = lan_get("/logout");
  EXPECT_EQ(paused_page.status, 200);
  EXPECT_NE(paused_page.body.find(R"(<strong id="paused-code">ONE22222</strong>)"),
            std::string::npos);
  EXPECT_NE(paused_page.body.find(R"(<span id="paused-left">40</span>)"), std::string::npos);

  // Again: nothing left to pause.
  EXPECT_EQ(lan_post("/api/voucher/logout").body,
            R"({"ok":true,"vouchers_paused":0,"voucher":null})");
}

TEST_F(Pause, EveryActiveVoucherOrElseTheGrant) {
  active("OLD22222", lan2_mac(), 10, 300);
  active("NEW22222", lan2_mac(), 50, 20);
  grant(lan2_mac());
  const Reply both = http("lan2", "POST", "/api/voucher/logout", "{}");
  EXPECT_EQ(both.json()["vouchers_paused"], 2);
  EXPECT_EQ(both.json()["voucher"]["code"], "NEW22222");
  EXPECT_EQ(both.json()["voucher"]["minutes_remaining"], 10);
  EXPECT_EQ(text_of("SELECT group_concat(status || manual_pause) FROM vouchers"),
            "paused1,paused1");
  EXPECT_EQ(text_of("SELECT status || manual_pause FROM guest_grants"), "active0");

  const Reply grant_only = http("lan2", "POST", "/api/voucher/logout", "{}");
  EXPECT_EQ(grant_only.body, R"({"ok":true,"vouchers_paused":0,"voucher":null})");
  EXPECT_EQ(text_of("SELECT status || manual_pause FROM guest_grants"), "paused1");
  EXPECT_TRUE(portal_->wait_for("logout: grant paused (manual) for MAC " + lan2_mac()));
}

TEST_F(Pause, AMissingDatabaseAfterTheDeviceIsOff) {
  pending("ONE22222");
  ASSERT_EQ(lan_post("/api/voucher/connect", R"({"code":"ONE22222"})").status, 200);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::remove(std::string(db::DB_PATH) + suffix);
  }
  const Reply pause = lan_post("/api/voucher/logout");
  EXPECT_EQ(pause.status, 500);
  EXPECT_EQ(pause.body, R"({"ok":false,"error":"internal error"})");
  EXPECT_TRUE(authorized().empty());
  EXPECT_TRUE(client_elements(nft::CLIENT_MARK_MAP).empty());
  EXPECT_TRUE(portal_->wait_for("logout DB update failed"));
}

// The session daemon's renewal read the device's voucher as active, then the customer paused
// before its batch: the renewal must not put the device back online after the Pause took it
// off. The renewal is held between its read and its batch until the Pause has answered or
// waits for it.
TEST_F(Pause, ARenewalReadBeforeThePauseDoesNotBringTheDeviceBack) {
  pending("ONE22222");
  ASSERT_EQ(lan_post("/api/voucher/connect", R"({"code":"ONE22222"})").status, 200);
  const std::string mac = lan_mac();
  Reply pause;
  EXPECT_TRUE(taluvex::testing::renew_while({mac}, 20, [&] {
                pause = lan_post("/api/voucher/logout");
              }).empty());
  EXPECT_EQ(pause.json()["vouchers_paused"], 1) << pause.body;
  EXPECT_EQ(text_of("SELECT status FROM vouchers"), "paused");
  EXPECT_EQ(authorized().count(mac), 0u);
}

// The other order: a renewal that begins after the Pause took the device off, while the
// Pause's write waits (here behind the test's own), waits for the Pause's lock and reads which
// devices are held only then: the device stays off.
TEST_F(Pause, ARenewalBegunWhileThePauseWritesWaitsForIt) {
  pending("ONE22222");
  ASSERT_EQ(lan_post("/api/voucher/connect", R"({"code":"ONE22222"})").status, 200);
  const std::string mac = lan_mac();
  SQLite::Database writer = db::open_db(false);
  writer.exec("BEGIN IMMEDIATE");
  auto pause = std::async(std::launch::async, [] { return lan_post("/api/voucher/logout"); });
  ASSERT_TRUE(coin::testing::eventually([&] { return authorized().count(mac) == 0; }))
      << "the Pause never took the device off";
  std::atomic<bool> renewed = false;
  std::jthread renewal([&] {
    SQLite::Database conn = db::open_db(true);
    session::RefreshMark mark;
    session::renew_held(conn, {{mac}}, 20, mark);
    renewed = true;
  });
  EXPECT_TRUE(coin::testing::eventually(
      [&] { return renewed || taluvex::testing::someone_waits_for(nft::RENEWAL_LOCK); }));
  writer.exec("ROLLBACK");
  const Reply paused = pause.get();
  renewal.join();
  EXPECT_EQ(paused.json()["vouchers_paused"], 1) << paused.body;
  EXPECT_EQ(text_of("SELECT status FROM vouchers"), "paused");
  EXPECT_EQ(authorized().count(mac), 0u) << "the renewal put the paused device back";
}

// A device with nothing to pause (its voucher ran out, it never paid, or it pauses again) is
// answered from the database alone, however often it asks: without the renewals' lock, held
// here all the while, and with one line at INFO for all its Pauses of a spell, not one each. A
// device with something to pause takes the lock as before
// (ARenewalReadBeforeThePauseDoesNotBringTheDeviceBack).
TEST_F(Pause, NothingToPauseIsAnsweredWithoutTheRenewalsLock) {
  // The Pause's answer while the test holds the lock; none when it waited for the lock instead
  // (it is answered once the lock goes, before this returns).
  const auto pause_while_held = [](const std::string& ns) -> std::optional<Reply> {
    std::future<Reply> pause;
    const file_lock::Exclusive renewals(nft::RENEWAL_LOCK);
    EXPECT_TRUE(renewals.held()) << renewals.error();
    pause = std::async(std::launch::async,
                       [ns] { return http(ns, "POST", "/api/voucher/logout", "{}"); });
    const auto answered = [&] {
      return pause.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    if (!coin::testing::eventually(
            [&] { return answered() || taluvex::testing::someone_waits_for(nft::RENEWAL_LOCK); }) ||
        !answered()) {
      return std::nullopt;
    }
    return pause.get();
  };
  active("PAID2222", lan2_mac(), 10, 30);
  exec_sql("UPDATE vouchers SET status = 'expired'");
  constexpr std::size_t PAUSES = 3;
  for (std::size_t i = 0; i < PAUSES; ++i) {
    SCOPED_TRACE(i);
    const std::optional<Reply> pause = pause_while_held("lan2");
    ASSERT_TRUE(pause) << "the Pause waited for the renewals' lock";
    EXPECT_EQ(pause->status, 200);
    EXPECT_EQ(pause->body, R"({"ok":true,"vouchers_paused":0,"voucher":null})");
  }
  EXPECT_EQ(text_of("SELECT status || manual_pause FROM vouchers"), "expired0");

  // Another device's Pause, whose line comes after those of the first in the same queue.
  ASSERT_EQ(lan_post("/api/voucher/logout").json()["vouchers_paused"], 0);
  ASSERT_TRUE(portal_->wait_for("INFO logout: MAC " + lan_mac()));
  const std::size_t info_lines = count_with(portal_->lines(), "INFO logout: MAC " + lan2_mac());
  // One; a machine slow enough to take a whole spell over these Pauses begins another.
  EXPECT_GE(info_lines, 1u);
  EXPECT_LT(info_lines, PAUSES) << "a line at INFO for each Pause";
}

// A Pause that pauses is written at INFO, also within the spell of its device's Pauses that
// had nothing to pause.
TEST_F(Pause, APauseThatPausesIsWrittenWithinTheSpell) {
  ASSERT_EQ(http("lan2", "POST", "/api/voucher/logout", "{}").json()["vouchers_paused"], 0);
  active("PAID2222", lan2_mac(), 10, 30);
  ASSERT_EQ(http("lan2", "POST", "/api/voucher/logout", "{}").json()["vouchers_paused"], 1);
  // Another device's Pause with nothing to pause: its line comes after the first device's.
  ASSERT_EQ(lan_post("/api/voucher/logout").json()["vouchers_paused"], 0);
  ASSERT_TRUE(portal_->wait_for("INFO logout: MAC " + lan_mac()));
  EXPECT_EQ(count_with(portal_->lines(), "INFO logout: MAC " + lan2_mac() + " (client_ip=" +
                                             LAN2_CLIENT + ", 1 voucher(s) paused)"),
            1u);
}

// A device's connect while its Pause runs is refused, whatever its order with the Pause's
// steps: a connect that slipped in between the Pause's firewall removal and its write left the
// voucher paused and the MAC authorized, online unbilled.
TEST_F(Pause, AConnectDuringThePauseIsRefused) {
  pending("ONE22222");
  ASSERT_EQ(lan_post("/api/voucher/connect", R"({"code":"ONE22222"})").status, 200);
  // The Pause's removal from the authorized set is done, its write still to come.
  NftGate gate(fake_, "delete element");
  Reply connect;
  const Reply pause =
      gate.around([] { return lan_post("/api/voucher/logout"); },
                  [&] { connect = lan_post("/api/voucher/connect", R"({"code":"ONE22222"})"); });
  EXPECT_EQ(connect.status, 409) << connect.body;
  EXPECT_EQ(connect.json(),
            (nlohmann::json{
                {"ok", false},
                {"error", "another request from this device is in progress \u2014 try again"}}));
  EXPECT_EQ(pause.json()["vouchers_paused"], 1);
  EXPECT_EQ(text_of("SELECT status || manual_pause FROM vouchers"), "paused1");
  EXPECT_EQ(authorized().count(lan_mac()), 0u);
}

// The other way round: a Pause while the device's connect runs is refused, also before the
// connect has written anything the Pause could find; the connect ends as it would have.
TEST_F(Pause, APauseDuringTheConnectIsRefused) {
  pending("ONE22222");
  NftGate gate(fake_, "add element");
  Reply pause;
  const Reply connect =
      gate.around([] { return lan_post("/api/voucher/connect", R"({"code":"ONE22222"})"); },
                  [&] { pause = lan_post("/api/voucher/logout"); });
  EXPECT_EQ(pause.status, 409) << pause.body;
  EXPECT_EQ(connect.status, 200) << connect.body;
  EXPECT_EQ(text_of("SELECT status || manual_pause FROM vouchers"), "active0");
  EXPECT_EQ(authorized().count(lan_mac()), 1u);
}

// Pausing holds every session of the device: the login page does not bring back one that an
// earlier code paused as a disconnect would, nor one a disconnect paused before the Pause came
// from a page left open.
TEST_F(Pause, NothingOfTheDeviceComesBackByItsMacAfterAPause) {
  struct Case {
    const char* name;
    std::function<void()> earlier;  // a session of the device, paused as a disconnect pauses
    std::string earlier_row;        // how it stays
    bool then_one = true;           // ONE22222 running when the Pause comes
  };
  const auto disconnected = [] {
    exec_sql("UPDATE vouchers SET status = 'paused'; UPDATE guest_grants SET status = 'paused'");
  };
  const auto early_voucher = [] {
    pending("EARLY222");
    ASSERT_EQ(lan_post("/api/voucher/connect", R"({"code":"EARLY222"})").status, 200);
  };
  const auto early_grant = [] {
    db::exec(
        "INSERT INTO guest_grants (vlan, ros_id, name, limit_uptime_s, status, created_at, "
        "updated_at) VALUES (10, '*1', 'GEARLY', 3600, 'idle', 1, 1)");
    ASSERT_EQ(lan_post("/api/voucher/connect", R"({"code":"GEARLY"})").status, 200);
  };
  const std::string voucher_row =
      "SELECT status || manual_pause FROM vouchers WHERE code = 'EARLY222'";
  const std::string grant_row = "SELECT status || manual_pause FROM guest_grants";
  const Case cases[] = {
      {"a voucher", early_voucher, voucher_row},
      {"a grant", early_grant, grant_row},
      {"a voucher alone",
       [&] {
         early_voucher();
         disconnected();
       },
       voucher_row, false},
      {"a grant alone",
       [&] {
         early_grant();
         disconnected();
       },
       grant_row, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec_sql("DELETE FROM vouchers; DELETE FROM guest_grants");
    c.earlier();
    if (c.then_one) {
      pending("ONE22222");
      ASSERT_EQ(lan_post("/api/voucher/connect", R"({"code":"ONE22222"})").status, 200);
    }
    ASSERT_EQ(lan_post("/api/voucher/logout").status, 200);
    const Reply login = lan_get("/login");
    EXPECT_EQ(login.status, 200) << login.location;
    EXPECT_EQ(text_of(c.earlier_row), "paused1");
    EXPECT_EQ(authorized().count(lan_mac()), 0u);
  }
}

TEST_F(Pause, ThePagesEscapeWhatTheyAreGiven) {
  const Reply status = http("lan2", "GET", "/status");
  EXPECT_EQ(status.status, 302);
  EXPECT_EQ(status.location, "/login");

  // The Session Paused page is the operator's too.
  taluvex::testing::put_config("portal_business_name", "Kape <Tindahan>");
  const Reply named = lan_get("/logout");
  EXPECT_NE(named.body.find("<title>Kape &lt;Tindahan&gt;</title>"), std::string::npos)
      << named.body;
  EXPECT_NE(named.body.find("<h1>Kape &lt;Tindahan&gt;</h1>"), std::string::npos);

  const Reply script = lan_get("/logout?code=%3Cscript%3Ex&used=1&left=2&total=3");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.body.find("<SCRIPT>"), std::string::npos);
  EXPECT_NE(script.body.find(R"(<strong id="paused-code">&lt;SCRIPT&gt;X</strong>)"),
            std::string::npos);
  EXPECT_NE(script.body.find(R"(<a id="back-to-login" class="button primary" href="/login">)"),
            std::string::npos);
}

}  // namespace
}  // namespace taluvex::portal::testing
