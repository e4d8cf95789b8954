// The road of a sale through the real program: Insert Coin powers the coin daemon's slot,
// coins are coin_events rows, the live status counts them, Done makes the voucher and its
// sale, and the code connects the customer's device: its MAC in the real authorized set, its
// mark and its classes in the kernel. Then what the slot must hold to: one holder, coins
// never lost to a failed or repeated end, and the watchdog.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "coin_socket_stub.hpp"
#include "common/access/abuse.hpp"
#include "common/access/coin_link.hpp"
#include "common/base/text.hpp"
#include "common/base/unix_socket.hpp"
#include "program.hpp"

namespace taluvex::portal::testing {
namespace {

using taluvex::testing::exec_sql;
using taluvex::testing::TcStandIn;
using taluvex::testing::nft_fixture::client_elements;

const std::vector<std::string> STATUS_KEYS = {"version",
                                              "slot_on",
                                              "coins_total",
                                              "paying_session_active",
                                              "paying_session_started_at",
                                              "coins_in_session",
                                              "combo_preview",
                                              "coin_countdown_secs",
                                              "unused_vouchers",
                                              "slot_unpowered"};

std::vector<std::string> keys_of(const nlohmann::ordered_json& j) {
  std::vector<std::string> keys;
  for (const auto& item : j.items()) keys.push_back(item.key());
  return keys;
}

nlohmann::ordered_json ordered(const Reply& r) { return nlohmann::ordered_json::parse(r.body); }

using Purchase = PortalProgram;

TEST_F(Purchase, CoinsBuyAVoucherThatPutsTheDeviceOnline) {
  probe_sale_connections();
  const Reply start = lan_post("/api/insert-coin/start");
  ASSERT_EQ(start.status, 200) << start.body;
  EXPECT_EQ(start.json(), (nlohmann::json{{"ok", true}, {"baseline", 0}}));
  EXPECT_EQ(slot_level(), "1");

  add_coins(12);
  const nlohmann::ordered_json status = ordered(lan_get("/api/status"));
  EXPECT_EQ(keys_of(status), STATUS_KEYS);
  EXPECT_EQ(status["slot_on"], true);
  EXPECT_EQ(status["paying_session_active"], true);
  EXPECT_EQ(status["coins_in_session"], 12);
  EXPECT_EQ(status["coin_countdown_secs"], 30);

  const Reply done = lan_post("/api/insert-coin/done");
  ASSERT_EQ(done.status, 200) << done.body;
  const nlohmann::ordered_json voucher = ordered(done)["voucher"];
  EXPECT_EQ(keys_of(voucher),
            (std::vector<std::string>{"code", "minutes", "validity_minutes", "summary",
                                      "coins_used", "coins_forfeited", "expires_at"}));
  nlohmann::ordered_json terms = voucher;
  terms.erase("code");
  terms.erase("expires_at");
  EXPECT_EQ(terms, status["combo_preview"]);
  EXPECT_EQ(terms["minutes"], 100);

  const std::string code = voucher["code"];
  const std::string where = " FROM vouchers WHERE code = '" + code + "'";
  EXPECT_EQ(text_of("SELECT status || '|' || source || '|' || mac || '|' || minutes_used || '|' || "
                    "paid_pesos || '|' || paid_coins" +
                    where),
            "pending|vend||0|12|12");
  const std::int64_t created_at = scalar("SELECT created_at" + where);
  EXPECT_EQ(scalar("SELECT expires_at" + where), created_at + 3600);
  EXPECT_EQ(voucher["expires_at"], created_at + 3600);
  EXPECT_EQ(text_of("SELECT rate_combo_json" + where),
            R"([{"coins": 10, "minutes": 90, "validity_minutes": 360, "count": 1}, )"
            R"({"coins": 1, "minutes": 5, "validity_minutes": 18, "count": 2}])");
  EXPECT_EQ(text_of("SELECT k || '|' || c || '|' || m || '|' || ts_unix FROM sale_records"),
            "vend|12|100|" + std::to_string(created_at));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sale_records"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sale_probe"), 1);
  EXPECT_EQ(sales_apart_from_purchase(), 0);  // booked in the purchase's transaction
  EXPECT_EQ(slot_level(), "0");

  const Reply connect = lan_post("/api/voucher/connect",
                                 nlohmann::json{{"code", " \t" + text::lower(code) + "  "}}.dump());
  ASSERT_EQ(connect.status, 200) << connect.body;
  EXPECT_EQ(connect.json()["voucher"]["code"], code);
  EXPECT_EQ(connect.json()["mac"], lan_mac());
  EXPECT_EQ(connect.json()["timeout_seconds"], 30);
  EXPECT_EQ(authorized(), (std::map<std::string, std::int64_t>{{lan_mac(), 30}}));
  EXPECT_EQ(client_elements(taluvex::nft::CLIENT_MARK_MAP),
            std::vector<std::string>{"eth1 10.0.10.50 0x00000032"});
  EXPECT_TRUE(
      std::ranges::count(TcStandIn::classes("eth1"), "1:32 parent 1:1 rate 8Kbit ceil 5Mbit") == 1);
  EXPECT_TRUE(
      std::ranges::count(TcStandIn::classes("eth0"), "1:32 parent 1:1 rate 8Kbit ceil 2Mbit") == 1);
  EXPECT_EQ(text_of("SELECT status || '|' || mac" + where), "active|" + lan_mac());
  const std::int64_t first_used = scalar("SELECT first_used_at" + where);
  EXPECT_EQ(scalar("SELECT expires_at" + where), first_used + 396 * 60);
  EXPECT_EQ(connect.json()["voucher"]["expires_at"], first_used + 396 * 60);
}

// A rate without a validity of its own: the voucher lasts as long as its minutes, from the
// first connect on, instead of reaching its deadline as it connects.
TEST_F(Purchase, ARateWithoutValiditySellsTimeThatLastsAsLongAsItsMinutes) {
  exec_sql("UPDATE rates SET validity_minutes = 0");
  ASSERT_EQ(lan_post("/api/insert-coin/start").status, 200);
  add_coins(12);
  EXPECT_EQ(ordered(lan_get("/api/status"))["combo_preview"]["validity_minutes"], 100);
  const Reply done = lan_post("/api/insert-coin/done");
  ASSERT_EQ(done.status, 200) << done.body;
  const std::string code = done.json()["voucher"]["code"];
  EXPECT_EQ(done.json()["voucher"]["validity_minutes"], 100);

  const Reply connect = lan_post("/api/voucher/connect", nlohmann::json{{"code", code}}.dump());
  ASSERT_EQ(connect.status, 200) << connect.body;
  const std::string where = " FROM vouchers WHERE code = '" + code + "'";
  EXPECT_EQ(text_of("SELECT status || '|' || validity_minutes" + where), "active|100");
  EXPECT_EQ(scalar("SELECT expires_at - first_used_at" + where), 100 * 60);
}

// The operator switches a rate off while a customer drops coins: the coins already dropped
// are priced as the purchase began, in its live status and in what Done sells; the next
// purchase prices from the rates left.
TEST_F(Purchase, ARateSwitchedOffMidPurchaseKeepsThePriceItBeganWith) {
  ASSERT_EQ(lan_post("/api/insert-coin/start").status, 200);
  add_coins(12);
  const nlohmann::ordered_json before = ordered(lan_get("/api/status"))["combo_preview"];
  EXPECT_EQ(before["minutes"], 100);
  exec_sql("UPDATE rates SET active = 0 WHERE coins = 10");
  EXPECT_EQ(ordered(lan_get("/api/status"))["combo_preview"], before);
  const Reply done = lan_post("/api/insert-coin/done");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.json()["voucher"]["minutes"], 100);
  EXPECT_EQ(done.json()["voucher"]["summary"], "P10 + 2xP1");

  ASSERT_EQ(lan_post("/api/insert-coin/start").status, 200);
  add_coins(12);
  EXPECT_EQ(ordered(lan_get("/api/status"))["combo_preview"]["minutes"], 60);
  const Reply next = lan_post("/api/insert-coin/done");
  ASSERT_EQ(next.status, 200) << next.body;
  EXPECT_EQ(next.json()["voucher"]["summary"], "12xP1");
}

// The sale row cannot be written: the customer still gets what was paid for, and the journal
// names the sale.
TEST_F(Purchase, ASaleThatCannotBeBookedStillSells) {
  exec_sql("CREATE TRIGGER no_sales BEFORE INSERT ON sale_records BEGIN SELECT RAISE(ABORT, "
           "'disk full'); END");
  ASSERT_EQ(lan_post("/api/insert-coin/start").status, 200);
  add_coins(12);
  const Reply done = lan_post("/api/insert-coin/done");
  ASSERT_EQ(done.status, 200) << done.body;
  const std::string code = done.json()["voucher"]["code"];
  EXPECT_EQ(text_of("SELECT status || '|' || paid_pesos FROM vouchers WHERE code = '" + code + "'"),
            "pending|12");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sale_records"), 0);
  EXPECT_TRUE(portal_->wait_for("sale not queued: code=" + code + " c=12 m=100 k=vend"));
  EXPECT_EQ(lan_post("/api/voucher/connect", nlohmann::json{{"code", code}}.dump()).status, 200);
}

TEST_F(Purchase, OneHolderAtATime) {
  ASSERT_EQ(lan_post("/api/insert-coin/start").status, 200);
  const Reply second = http("lan2", "POST", "/api/insert-coin/start", "{}");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(
      second.json(),
      (nlohmann::json{{"ok", false}, {"error", "slot_busy"}, {"message", "Coinslot in use"}}));
  EXPECT_TRUE(
      portal_->wait_for("insert-coin/start by 10.0.10.51 blocked: slot held by 10.0.10.50"));

  // A locked device hears of its lock first, even while the slot is busy.
  abuse::manual_lock("mac:" + lan2_mac(), 5);
  const Reply locked = http("lan2", "POST", "/api/insert-coin/start", "{}");
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(keys_of(ordered(locked)),
            (std::vector<std::string>{"ok", "error", "message", "seconds_remaining"}));
  EXPECT_EQ(locked.json()["error"], "abuse_locked");

  // The others' Done and Cancel leave the holder's slot powered.
  const std::size_t offs = slot_commands("slot off");
  EXPECT_EQ(http("lan2", "POST", "/api/insert-coin/done", "{}").json(),
            (nlohmann::json{{"ok", false}, {"error", "no paying session"}}));
  EXPECT_EQ(http("lan2", "POST", "/api/insert-coin/cancel", "{}").json(),
            (nlohmann::json{{"ok", true}, {"note", "no active session"}}));
  EXPECT_EQ(slot_commands("slot off"), offs);
  EXPECT_EQ(slot_level(), "1");
}

TEST_F(Purchase, TheHoldersRestartKeepsItsBaseline) {
  add_coins(2);
  ASSERT_EQ(lan_post("/api/insert-coin/start").json()["baseline"], 2);
  add_coins(3);
  const Reply again = lan_post("/api/insert-coin/start");
  EXPECT_EQ(again.json(), (nlohmann::json{{"ok", true}, {"baseline", 2}}));
  EXPECT_EQ(lan_get("/api/status").json()["coins_in_session"], 3);
  EXPECT_EQ(slot_commands("slot on"), 2u);
}

TEST_F(Purchase, CancelForfeitsAndClearsTheCounter) {
  abuse::record_attempt("mac:" + lan_mac(), 10, 5);
  ASSERT_EQ(lan_post("/api/insert-coin/start").status, 200);
  add_coins(3);
  EXPECT_EQ(lan_post("/api/insert-coin/cancel").json(), (nlohmann::json{{"ok", true}}));
  EXPECT_TRUE(portal_->wait_for("paying session CANCELED for 10.0.10.50 (3 coins forfeited)"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM abuse_throttle"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM vouchers"), 0);
  EXPECT_EQ(slot_level(), "0");
  EXPECT_EQ(lan_get("/api/status").json()["paying_session_active"], false);
}

TEST_F(Purchase, DoneWithoutCoinsIsAnEmptyAttempt) {
  ASSERT_EQ(lan_post("/api/insert-coin/start").status, 200);
  EXPECT_EQ(lan_post("/api/insert-coin/done").json(),
            (nlohmann::json{{"ok", false}, {"error", "no coins inserted"}}));
  EXPECT_EQ(scalar("SELECT fail_count FROM abuse_throttle WHERE key = 'mac:" + lan_mac() + "'"), 1);
  EXPECT_EQ(lan_get("/api/status").json()["paying_session_active"], false);
}

// Coins that buy nothing stay with the session: the customer adds coins and Done buys with
// all of them.
TEST_F(Purchase, CoinsThatBuyNothingStayForTheNextDone) {
  exec_sql("UPDATE rates SET active = 0 WHERE coins = 1");
  ASSERT_EQ(lan_post("/api/insert-coin/start").status, 200);
  add_coins(3);
  const Reply short_of_a_rate = lan_post("/api/insert-coin/done");
  EXPECT_EQ(short_of_a_rate.status, 400);
  EXPECT_EQ(short_of_a_rate.json(),
            (nlohmann::json{{"ok", false}, {"error", "no rate combo possible"}, {"coins", 3}}));
  EXPECT_EQ(lan_get("/api/status").json()["coins_in_session"], 3);
  EXPECT_EQ(slot_level(), "0");

  EXPECT_EQ(lan_post("/api/insert-coin/start").json()["baseline"], 0);
  EXPECT_EQ(slot_level(), "1");
  add_coins(7);
  const Reply done = lan_post("/api/insert-coin/done");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(text_of("SELECT paid_coins || '|' || minutes_total FROM vouchers"), "10|90");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM vouchers"), 1);
}

TEST_F(Purchase, ADatabaseGoneDuringDoneKeepsTheCoins) {
  ASSERT_EQ(lan_post("/api/insert-coin/start").status, 200);
  add_coins(12);
  const std::string away = std::string(db::DB_PATH) + ".away";
  std::filesystem::rename(db::DB_PATH, away);
  const Reply failed = lan_post("/api/insert-coin/done");
  std::filesystem::rename(away, db::DB_PATH);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.json(), (nlohmann::json{{"ok", false}, {"error", "internal error"}}));
  EXPECT_EQ(lan_get("/api/status").json()["paying_session_active"], true);

  const Reply done = lan_post("/api/insert-coin/done");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.json()["voucher"]["coins_used"], 12);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM vouchers"), 1);
}

// The voucher's deadline is the operator's shelf life: unread, no voucher is made on the
// default and the coins wait for the next Done.
TEST_F(Purchase, AnUnreadableShelfLifeKeepsTheCoins) {
  taluvex::testing::put_config("vend_voucher_shelf_life_minutes", "120");
  ASSERT_EQ(lan_post("/api/insert-coin/start").status, 200);
  add_coins(12);
  exec_sql("ALTER TABLE config RENAME TO config_away");
  const Reply failed = lan_post("/api/insert-coin/done");
  exec_sql("ALTER TABLE config_away RENAME TO config");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM vouchers"), 0);
  EXPECT_EQ(lan_get("/api/status").json()["coins_in_session"], 12);

  ASSERT_EQ(lan_post("/api/insert-coin/done").status, 200);
  EXPECT_EQ(scalar("SELECT expires_at - created_at FROM vouchers"), 120 * 60);
}

TEST_F(Purchase, DoneTwice) {
  ASSERT_EQ(lan_post("/api/insert-coin/start").status, 200);
  add_coins(1);
  EXPECT_EQ(lan_post("/api/insert-coin/done").status, 200);
  EXPECT_EQ(lan_post("/api/insert-coin/done").json(),
            (nlohmann::json{{"ok", false}, {"error", "no paying session"}}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM vouchers"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sale_records"), 1);
}

TEST_F(Purchase, TheWatchdogEndsAnUnpolledSession) {
  ASSERT_EQ(lan_post("/api/insert-coin/start").status, 200);
  EXPECT_TRUE(portal_->wait_for(
      "stuck paying session(s) pruned by watchdog after 15s no-poll: " + std::string(LAN_CLIENT),
      std::chrono::seconds(22)));
  // The pass ends the session once it has counted the empty attempt.
  EXPECT_TRUE(eventually([] { return slot_level() == "0"; }));
  EXPECT_TRUE(
      eventually([] { return lan_get("/api/status").json()["paying_session_active"] == false; }));
  EXPECT_EQ(scalar("SELECT fail_count FROM abuse_throttle WHERE key = 'mac:" + lan_mac() + "'"), 1);
}

// Coins the coin daemon accepted while another process held the database's write lock wait
// in its spool: the page counts them, and Done waits for them instead of selling nothing (and
// leaving them to the next purchase).
TEST_F(Purchase, CoinsTheDaemonHoldsAreInTheDoneThatWasOpen) {
  ASSERT_EQ(lan_post("/api/insert-coin/start").status, 200);
  {
    taluvex::coin::testing::WriteLock lock;
    coin::fake_gpio::inject({5'000'000'000'000'000, 5'001'100'000'000'000});
    ASSERT_TRUE(eventually([] { return coin_link::status().accepted == 2; })) << coin_->output();
    EXPECT_EQ(lan_get("/api/status").json()["coins_in_session"], 2);
    const Reply held = lan_post("/api/insert-coin/done");
    EXPECT_EQ(held.status, 503) << held.body;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM vouchers"), 0);
  }
  const Reply done = lan_post("/api/insert-coin/done");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.json()["voucher"]["coins_used"], 2);
}

// Clients that hold the coin socket silent make a start's slot-on time out: the slot is not
// powered for the purchase that gave up, whenever the daemon gets to the request.
TEST_F(Purchase, ASlotOnThatTimedOutPowersNothing) {
  std::vector<int> silent;
  for (int i = 0; i < 3; ++i) {
    silent.push_back(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un addr = unix_socket::address(coin_link::COIN_SOCKET);
    ASSERT_EQ(connect(silent.back(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  }
  const Reply refused = lan_post("/api/insert-coin/start");
  EXPECT_EQ(refused.status, 503) << refused.body;
  for (const int fd : silent) close(fd);
  // Served after every request queued before it.
  EXPECT_FALSE(coin_link::status().slot_on) << coin_->output();
  EXPECT_EQ(slot_level(), "0");
}

// The coin daemon stopped as systemd stops it and started again under an open purchase: it
// comes back with the slot off, the page says so meanwhile, the slot is powered again for the
// purchase, and a coin after it is credited.
TEST_F(Purchase, AnOpenPurchaseKeepsItsSlotThroughTheCoinDaemonsRestart) {
  ASSERT_EQ(lan_post("/api/insert-coin/start").status, 200);
  ASSERT_EQ(slot_level(), "1");
  coin::fake_gpio::inject({5'000'000'000'000'000});
  ASSERT_TRUE(eventually([] { return scalar("SELECT COUNT(*) FROM coin_events") == 1; }));
  coin_->signal(SIGTERM);
  ASSERT_EQ(coin_->wait_exit(), 0) << coin_->output();
  EXPECT_EQ(slot_level(), "0");
  EXPECT_EQ(lan_get("/api/status").json()["slot_unpowered"], true);

  coin::fake_gpio::reset();
  coin_ = coin::testing::start_watching({{"TALUVEX_LOG_LEVEL", "DEBUG"}});
  // The page polls on meanwhile, as it does.
  ASSERT_TRUE(eventually([] {
    lan_get("/api/status");
    return slot_level() == "1";
  })) << portal_->output();
  EXPECT_EQ(lan_get("/api/status").json()["slot_unpowered"], false);
  coin::fake_gpio::inject({5'001'100'000'000'000});
  ASSERT_TRUE(eventually([] { return scalar("SELECT COUNT(*) FROM coin_events") == 2; }));
  const Reply done = lan_post("/api/insert-coin/done");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.json()["voucher"]["coins_used"], 2);
}

// A portal that stopped with the slot powered left it on: a vendo switches it off before it
// serves; a server has no slot to switch.
TEST(PortalStartUp, AVendoPowersTheSlotOffOnce) {
  ASSERT_TRUE(taluvex::testing::in_sandbox());
  for (const char* role : {"vendo", "server"}) {
    SCOPED_TRACE(role);
    taluvex::testing::fresh_db();
    taluvex::testing::put_config("device_role", role);
    taluvex::testing::nft_fixture::load_ruleset(nft_ruleset::render());
    CoinSocketStub daemon;
    DaemonProcess portal(PORTAL_BIN,
                         {{"TALUVEX_PORTAL_HOST", "127.0.0.1"}, {"TALUVEX_PORTAL_PORT", "80"}});
    ASSERT_TRUE(eventually([] {
      return http("", "GET", "/health", "", "127.0.0.1").status == 200;
    })) << portal.output();
    EXPECT_EQ(daemon.commands(), std::string(role) == "vendo" ? std::vector<std::string>{"slot off"}
                                                              : std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace taluvex::portal::testing
