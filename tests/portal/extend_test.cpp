// Adding time with coins through the real program: Start makes the device the slot's extend
// holder, coins are coin_events rows, the session API previews them and keeps the session
// alive, and Done credits the running voucher, records the sale and renews the device in the
// real authorized set. Then what the slot holds to: one holder, coins never lost to a refusal
// (a voucher paused meanwhile gets them as a new voucher), the watchdog, and the slot left
// powered for its holder.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "common/access/abuse.hpp"
#include "program.hpp"

namespace taluvex::portal::testing {
namespace {

using taluvex::testing::exec_sql;

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::vector<std::string> keys_of(const nlohmann::ordered_json& j) {
  std::vector<std::string> keys;
  for (const auto& item : j.items()) keys.push_back(item.key());
  return keys;
}

// The device's running voucher: 30 minutes, 20 used, valid 90 from its first use.
void running_voucher(const std::string& code, const std::string& mac,
                     std::int64_t created_ago = 1000) {
  const std::int64_t t = now();
  db::exec(
      "INSERT INTO vouchers (code, mac, client_ip, minutes_total, minutes_used, "
      "validity_minutes, created_at, first_used_at, last_seen_at, expires_at, status, source, "
      "paid_pesos, paid_coins, manual_pause) VALUES (?, ?, ?, 30, 20, 90, ?, ?, ?, ?, 'active', "
      "'vend', 6, 6, 0)",
      code, mac, LAN_CLIENT, t - created_ago, t - 900, t - 5, t - 900 + 90 * 60);
}

// The columns an extension must leave alone.
std::string untouched(const std::string& code) {
  return text_of(
      "SELECT code || '|' || mac || '|' || client_ip || '|' || minutes_used || '|' || status || "
      "'|' || first_used_at || '|' || manual_pause || '|' || created_at || '|' || source FROM "
      "vouchers WHERE code = '" +
      code + "'");
}

std::string error_of(const Reply& r) { return r.json().value("error", ""); }

class Extend : public PortalProgram {
 protected:
  void SetUp() override {
    PortalProgram::SetUp();
    running_voucher("EXT22222", lan_mac());
  }
};

TEST_F(Extend, CoinsAddTimeToTheRunningVoucher) {
  probe_sale_connections();
  add_coins(3);
  const Reply start = lan_post("/api/extend/start");
  ASSERT_EQ(start.status, 200) << start.body;
  EXPECT_EQ(start.body, R"({"ok":true,"voucher_code":"EXT22222"})");
  EXPECT_EQ(slot_level(), "1");

  add_coins(2);
  const nlohmann::json preview = lan_get("/api/session").json()["extend"];
  EXPECT_EQ(preview["voucher_code"], "EXT22222");
  EXPECT_EQ(preview["coins_inserted"], 2);
  EXPECT_EQ(preview["added_minutes"], 10);

  const std::string kept = untouched("EXT22222");
  const std::int64_t expires_before = scalar("SELECT expires_at FROM vouchers");
  const Reply done = lan_post("/api/extend/done");
  ASSERT_EQ(done.status, 200) << done.body;
  const nlohmann::ordered_json v = nlohmann::ordered_json::parse(done.body)["voucher"];
  EXPECT_EQ(keys_of(v), (std::vector<std::string>{
                            "code", "coins_used", "added_minutes", "added_validity_minutes",
                            "new_minutes_total", "new_minutes_remaining", "new_validity_minutes",
                            "new_expires_at", "new_effective_ends_at_unix",
                            "new_timeout_seconds", "summary"}));
  EXPECT_EQ(v["coins_used"], 2);
  EXPECT_EQ(v["added_minutes"], 10);
  EXPECT_EQ(v["added_validity_minutes"], 36);
  EXPECT_EQ(v["new_minutes_total"], 40);
  EXPECT_EQ(v["new_minutes_remaining"], 20);
  EXPECT_EQ(v["new_validity_minutes"], 126);
  EXPECT_EQ(v["new_expires_at"], expires_before + 36 * 60);
  EXPECT_EQ(v["new_timeout_seconds"], 30);
  EXPECT_EQ(v["summary"], "2xP1");

  // Six columns changed, the rest as they were.
  EXPECT_EQ(untouched("EXT22222"), kept);
  const std::int64_t seen = scalar("SELECT last_seen_at FROM vouchers");
  EXPECT_EQ(text_of("SELECT minutes_total || '|' || validity_minutes || '|' || expires_at || '|' "
                    "|| paid_pesos || '|' || paid_coins FROM vouchers"),
            "40|126|" + std::to_string(expires_before + 36 * 60) + "|8|8");
  // ... and the coins the box's own slot took, whose box expects them.
  EXPECT_EQ(scalar("SELECT slot_coins FROM vouchers"), 2);
  EXPECT_EQ(v["new_effective_ends_at_unix"], seen + 20 * 60);
  EXPECT_EQ(text_of("SELECT k || '|' || c || '|' || m || '|' || ts_unix FROM sale_records"),
            "extend|2|10|" + std::to_string(seen));
  EXPECT_EQ(authorized(), (std::map<std::string, std::int64_t>{{lan_mac(), 30}}));
  EXPECT_EQ(slot_level(), "0");
  EXPECT_TRUE(lan_get("/api/session").json()["extend"].is_null());

  EXPECT_EQ(error_of(lan_post("/api/extend/done")), "no extend session");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sale_records"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sale_probe"), 1);
  EXPECT_EQ(sales_apart_from_purchase(), 0);  // booked in the extension's transaction
}

TEST_F(Extend, ForfeitedCoinsArePaidAndNamed) {
  exec_sql("UPDATE rates SET active = 0; INSERT INTO rates (coins, minutes, validity_minutes, "
           "name, active, locked, created_at, updated_at) VALUES (5, 30, 60, 'P5', 1, 0, 0, 0)");
  ASSERT_EQ(lan_post("/api/extend/start").status, 200);
  add_coins(7);
  const Reply done = lan_post("/api/extend/done");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.json()["voucher"]["coins_used"], 7);
  EXPECT_EQ(done.json()["voucher"]["added_minutes"], 30);
  EXPECT_EQ(text_of("SELECT paid_pesos || '|' || paid_coins FROM vouchers"), "13|13");
  EXPECT_EQ(text_of("SELECT c FROM sale_records"), "7");
  EXPECT_TRUE(portal_->wait_for("extended voucher EXT22222: +30 min for 7 coins (P5, 2 forfeited)"));
}

// Coins past what one combination prices (those that came as the slot was switched off at
// the limit) buy a voucher of their own: the extension is sold for the coins it took, the new
// voucher for the rest, and no coin is sold twice.
TEST_F(Extend, CoinsPastTheLimitAreSoldOnce) {
  ASSERT_EQ(lan_post("/api/extend/start").status, 200);
  add_coins(53);
  const Reply done = lan_post("/api/extend/done");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.json()["voucher"]["coins_used"], 50);
  EXPECT_EQ(text_of("SELECT group_concat(k || '|' || c || '|' || m || '|' || code, ' ') FROM "
                    "(SELECT * FROM sale_records ORDER BY event_id)"),
            "extend|50|450|EXT22222 vend|3|15|" +
                text_of("SELECT code FROM vouchers WHERE code != 'EXT22222'"));
  EXPECT_EQ(text_of("SELECT group_concat(paid_pesos || '|' || paid_coins, ' ') FROM "
                    "(SELECT * FROM vouchers ORDER BY code = 'EXT22222' DESC)"),
            "56|56 3|3");
}

TEST_F(Extend, TheFirewallRenewalIsBestEffort) {
  // No MAC on the row: no presence window and no nft at all.
  {
    NftStandIn nft(fake_, "echo called >> /run/nft-calls\nexec $REAL_NFT \"$@\"\n");
    ASSERT_EQ(lan_post("/api/extend/start").status, 200);
    exec_sql("UPDATE vouchers SET mac = ''");
    add_coins(1);
    const Reply done = lan_post("/api/extend/done");
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(done.json()["voucher"]["new_timeout_seconds"], 0);
    EXPECT_FALSE(std::filesystem::exists("/run/nft-calls"));
  }
  // A refusing nft: extended all the same, with the window it tried.
  exec_sql("UPDATE vouchers SET mac = '" + lan_mac() + "'");
  NftStandIn nft(fake_, "echo 'Error: no such set' >&2; exit 1\n");
  ASSERT_EQ(lan_post("/api/extend/start").status, 200);
  add_coins(1);
  const Reply done = lan_post("/api/extend/done");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.json()["voucher"]["new_timeout_seconds"], 30);
  EXPECT_EQ(scalar("SELECT minutes_total FROM vouchers"), 40);
  EXPECT_TRUE(portal_->wait_for("nft refresh failed (DB updated, firewall may lag)"));
}

// A voucher paused, revoked or deleted while the coins drop: the coins make a new voucher in
// the same transaction, and the refusal shows it.
TEST_F(Extend, AVoucherThatStoppedMeanwhileGetsANewVoucher) {
  struct Case {
    const char* change;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {"UPDATE vouchers SET status = 'paused' WHERE code = 'EXT22222'", 409,
       "voucher is paused, cannot extend"},
      {"UPDATE vouchers SET status = 'revoked' WHERE code = 'EXT22222'", 409,
       "voucher is revoked, cannot extend"},
      {"DELETE FROM vouchers WHERE code = 'EXT22222'", 404, "voucher no longer exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    exec_sql("DELETE FROM vouchers; DELETE FROM sale_records");
    running_voucher("EXT22222", lan_mac());
    ASSERT_EQ(lan_post("/api/extend/start").status, 200);
    add_coins(2);
    exec_sql(c.change);
    const Reply done = lan_post("/api/extend/done");
    EXPECT_EQ(done.status, c.status);
    const nlohmann::ordered_json answer = nlohmann::ordered_json::parse(done.body);
    EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"ok", "error", "voucher"}));
    EXPECT_EQ(answer["error"], c.error);
    const std::string code = answer["voucher"]["code"];
    EXPECT_EQ(keys_of(answer["voucher"]),
              (std::vector<std::string>{"code", "minutes", "validity_minutes", "summary",
                                        "coins_used", "coins_forfeited", "expires_at"}));
    EXPECT_EQ(answer["voucher"]["minutes"], 10);
    EXPECT_EQ(text_of("SELECT status || '|' || source || '|' || paid_coins FROM vouchers WHERE "
                      "code = '" +
                      code + "'"),
              "pending|vend|2");
    EXPECT_EQ(text_of("SELECT k || '|' || c || '|' || m || '|' || code FROM sale_records"),
              "vend|2|10|" + code);
    EXPECT_EQ(error_of(lan_post("/api/extend/done")), "no extend session");
  }
}

// Refusals that sell nothing keep the session and its coins for the next Done.
TEST_F(Extend, ARefusedDoneKeepsTheSession) {
  ASSERT_EQ(lan_post("/api/extend/start").status, 200);
  add_coins(3);
  exec_sql("UPDATE rates SET active = 0");
  EXPECT_EQ(lan_post("/api/extend/done").body,
            R"({"ok":false,"error":"no rates configured"})");
  exec_sql("UPDATE rates SET active = 1 WHERE coins = 10");
  const Reply nothing = lan_post("/api/extend/done");
  EXPECT_EQ(nothing.status, 400);
  EXPECT_EQ(nothing.body, R"({"ok":false,"error":"no rate combo possible","coins":3})");
  EXPECT_TRUE(portal_->wait_for("extend for EXT22222: 3 coins buy no combo on this ladder"));
  EXPECT_EQ(lan_get("/api/session").json()["extend"]["coins_inserted"], 3);

  exec_sql("UPDATE rates SET active = 1");
  EXPECT_EQ(lan_post("/api/extend/start").body, R"({"ok":true,"voucher_code":"EXT22222"})");
  EXPECT_EQ(slot_level(), "1");
  const Reply done = lan_post("/api/extend/done");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.json()["voucher"]["coins_used"], 3);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM vouchers"), 1);
}

// The session is finished as the credit commits: whatever fails after the commit (here the
// log line's date of a deadline beyond the calendar), a second Done finds nothing to credit.
TEST_F(Extend, ADoneCreditsOnce) {
  exec_sql("UPDATE vouchers SET expires_at = 1000000000000000000");
  ASSERT_EQ(lan_post("/api/extend/start").status, 200);
  add_coins(2);
  EXPECT_EQ(lan_post("/api/extend/done").status, 200);
  EXPECT_EQ(error_of(lan_post("/api/extend/done")), "no extend session");
  EXPECT_EQ(scalar("SELECT minutes_total FROM vouchers"), 40);
  EXPECT_EQ(text_of("SELECT group_concat(k || c) FROM sale_records"), "extend2");
}

TEST_F(Extend, WhoMayStart) {
  // No voucher: 404, and the slot is never asked.
  EXPECT_EQ(http("lan2", "POST", "/api/extend/start", "{}").body,
            R"({"ok":false,"error":"no active voucher to extend"})");
  EXPECT_EQ(slot_commands("slot on"), 0u);

  // The holder of a paying session: the same coins must not pay twice.
  ASSERT_EQ(lan_post("/api/insert-coin/start").status, 200);
  const Reply paying = lan_post("/api/extend/start");
  EXPECT_EQ(paying.status, 409);
  EXPECT_EQ(paying.body, R"({"ok":false,"error":"slot_busy","message":"Coinslot in use"})");
  ASSERT_EQ(lan_post("/api/insert-coin/cancel").status, 200);

  // The extend holder's restart keeps its voucher and baseline.
  add_coins(1);
  ASSERT_EQ(lan_post("/api/extend/start").status, 200);
  add_coins(2);
  exec_sql("UPDATE vouchers SET created_at = created_at - 10");
  running_voucher("NEW22222", lan_mac(), 10);
  EXPECT_EQ(lan_post("/api/extend/start").body, R"({"ok":true,"voucher_code":"EXT22222"})");
  EXPECT_EQ(lan_get("/api/session").json()["extend"]["coins_inserted"], 2);

  // Another device meanwhile: busy, and its Done and Cancel leave the slot powered.
  running_voucher("LAN22222", lan2_mac());
  const Reply other = http("lan2", "POST", "/api/extend/start", "{}");
  EXPECT_EQ(other.status, 409);
  EXPECT_TRUE(portal_->wait_for("extend/start by 10.0.10.51 blocked: slot held by 10.0.10.50"));
  const std::size_t offs = slot_commands("slot off");
  EXPECT_EQ(http("lan2", "POST", "/api/extend/done", "{}").body,
            R"({"ok":false,"error":"no extend session"})");
  EXPECT_EQ(http("lan2", "POST", "/api/extend/cancel", "{}").body,
            R"({"ok":true,"note":"no active extend session"})");
  EXPECT_EQ(slot_commands("slot off"), offs);
  EXPECT_EQ(slot_level(), "1");

  // A locked device hears of its lock first.
  abuse::manual_lock("mac:" + lan2_mac(), 5);
  EXPECT_EQ(http("lan2", "POST", "/api/extend/start", "{}").json()["error"], "abuse_locked");

  // Cancel forfeits: the voucher untouched, the counter cleared.
  EXPECT_EQ(lan_post("/api/extend/cancel").body, R"({"ok":true})");
  EXPECT_TRUE(portal_->wait_for("extend session CANCELED for 10.0.10.50 (2 coins forfeited)"));
  EXPECT_EQ(scalar("SELECT minutes_total FROM vouchers WHERE code = 'EXT22222'"), 30);
  EXPECT_EQ(slot_level(), "0");
}

// A refused start leaves no reservation behind: the next device is not told the slot is busy.
TEST_F(Extend, ACoinDaemonThatDoesNotAnswer) {
  coin_.reset();
  EXPECT_EQ(lan_post("/api/extend/start").body,
            R"({"ok":false,"error":"coin daemon unreachable"})");
  EXPECT_TRUE(portal_->wait_for("coin IPC slot_on failed"));
  EXPECT_EQ(http("lan2", "POST", "/api/extend/start", "{}").body,
            R"({"ok":false,"error":"no active voucher to extend"})");
  EXPECT_TRUE(lan_get("/api/session").json()["extend"].is_null());
}

TEST_F(Extend, AnUnpolledSessionIsPrunedAndCredited) {
  ASSERT_EQ(lan_post("/api/extend/start").status, 200);
  add_coins(2);
  EXPECT_TRUE(portal_->wait_for(
      "stuck extend session(s) pruned by watchdog after 15s no-poll: " + std::string(LAN_CLIENT),
      std::chrono::seconds(22)));
  EXPECT_TRUE(portal_->wait_for("extend session of 10.0.10.50 pruned with 2 coins: voucher "
                                "EXT22222 extended"));
  EXPECT_EQ(scalar("SELECT minutes_total FROM vouchers"), 40);
  EXPECT_EQ(text_of("SELECT k || '|' || c FROM sale_records"), "extend|2");
  EXPECT_EQ(slot_level(), "0");
  EXPECT_EQ(error_of(lan_post("/api/extend/done")), "no extend session");
}

}  // namespace
}  // namespace taluvex::portal::testing
