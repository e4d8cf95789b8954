// The coin slot's tables, the voucher made from coins and the paying-session watchdog, run
// in-process on the real state database with a stand-in for the coin daemon's socket and a
// pinned clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "coin_socket_stub.hpp"
#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "portal/coin_slot.hpp"
#include "portal/extend.hpp"
#include "portal/paying.hpp"
#include "portal/session.hpp"
#include "portal/vend.hpp"
#include "program.hpp"
#include "support.hpp"

namespace taluvex::portal {
namespace {

using testing::add_coins;
using testing::CoinSocketStub;
using testing::example_rates;
using testing::scalar;
using testing::text_of;
using Outcome = CoinSlot::Reservation::Outcome;

constexpr std::int64_t T = 1'800'000'000;
const std::string A = "10.0.10.50";
const std::string B = "10.0.10.51";
const std::string MAC_A = "aa:bb:cc:dd:ee:50";

class CoinSaleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(taluvex::testing::in_sandbox());
    taluvex::testing::fresh_db();
    example_rates();
    taluvex::testing::put_config("device_role", "vendo");
    clock::pin(static_cast<double>(T));
  }
  void TearDown() override { clock::unpin(); }

  // The paying session of A with MAC_A, opened through the route's own start.
  void start_a() {
    Client client(A, MAC_A);
    const JsonAnswer answer = paying::start(slot_, client);
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
  }

  CoinSlot slot_;
  CoinSocketStub daemon_;
  taluvex::testing::LogCapture logs_;
};

TEST(CoinSlotTable, OneHolderAcrossBothKindsAndEveryEndClaimsFirst) {
  CoinSlot slot;
  EXPECT_EQ(slot.reserve(A, PayingSession{}, T).outcome, Outcome::reserved);
  // A start at work holds the slot against everybody, its own address included.
  CoinSlot::Reservation r = slot.reserve(B, ExtendSession{}, T);
  EXPECT_EQ(r.outcome, Outcome::busy);
  EXPECT_EQ(r.holder, A);
  EXPECT_EQ(slot.reserve(A, PayingSession{}, T).outcome, Outcome::busy);
  EXPECT_FALSE(slot.poll(A, T));
  EXPECT_FALSE(slot.claim<PayingSession>(A).session);

  slot.open<PayingSession>(A, 40, T + 1);
  r = slot.reserve(A, PayingSession{}, T + 5);
  EXPECT_EQ(r.outcome, Outcome::reopened);
  EXPECT_EQ(r.baseline_event_count, 40);
  EXPECT_EQ(slot.find<PayingSession>(A)->last_poll_at, T + 5);
  // The same coins must not buy a voucher and an extension.
  r = slot.reserve(A, ExtendSession{}, T);
  EXPECT_EQ(r.outcome, Outcome::busy);
  EXPECT_EQ(r.holder, A);

  const CoinSlot::Claim<PayingSession> by_other = slot.claim<PayingSession>(B);
  EXPECT_FALSE(by_other.session);
  EXPECT_FALSE(by_other.slot_free);
  const CoinSlot::Claim<PayingSession> first = slot.claim<PayingSession>(A);
  ASSERT_TRUE(first.session);
  EXPECT_EQ(first.session->baseline_event_count, 40);
  EXPECT_FALSE(slot.claim<PayingSession>(A).session);
  EXPECT_EQ(slot.reserve(A, PayingSession{}, T).outcome, Outcome::busy);
  ASSERT_TRUE(slot.poll(A, T + 7));  // a poll racing the end still answers from the record

  slot.unclaim<PayingSession>(A);
  ASSERT_TRUE(slot.claim<PayingSession>(A).session);
  slot.remove<PayingSession>(A);
  EXPECT_FALSE(slot.find<PayingSession>(A));
  EXPECT_TRUE(slot.claim<PayingSession>(B).slot_free);

  slot.reserve(B, PayingSession{}, T);
  slot.release<PayingSession>(B);
  EXPECT_EQ(slot.reserve(A, ExtendSession{}, T).outcome, Outcome::reserved);
}

TEST_F(CoinSaleTest, PayingStartByTheHolderOfAnExtendSessionIsRefused) {
  ASSERT_EQ(slot_.reserve(A, ExtendSession{"ABCDEFGH", T, 0, MAC_A}, T).outcome, Outcome::reserved);
  slot_.open<ExtendSession>(A, 0, T);
  Client client(A, MAC_A);
  const JsonAnswer answer = paying::start(slot_, client);
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(answer.body.dump(), R"({"ok":false,"error":"slot_busy","message":"Coinslot in use"})");
  EXPECT_TRUE(daemon_.commands().empty());
  EXPECT_FALSE(slot_.find<PayingSession>(A));
}

TEST_F(CoinSaleTest, RateComboJsonIsWrittenWithTheTextsSeparators) {
  const voucher::RateCombo combo = price(12);
  EXPECT_EQ(rate_combo_json(combo),
            R"([{"coins": 10, "minutes": 90, "validity_minutes": 360, "count": 1}, )"
            R"({"coins": 1, "minutes": 5, "validity_minutes": 18, "count": 2}])");
  EXPECT_EQ(combo_terms(combo).dump(),
            R"({"minutes":100,"validity_minutes":396,"summary":"P10 + 2xP1",)"
            R"("coins_used":12,"coins_forfeited":0})");
}

TEST_F(CoinSaleTest, VendVoucherWritesThePendingRowTheSaleAndOneLine) {
  taluvex::testing::put_config("vend_voucher_shelf_life_minutes", "60");
  const std::optional<VendVoucher> v = vend_voucher(12, A, T);
  ASSERT_TRUE(v);
  const std::string row =
      "SELECT mac || '|' || minutes_total || '|' || minutes_used || '|' || validity_minutes || "
      "'|' || shelf_life_minutes || '|' || created_at || '|' || expires_at || '|' || status || "
      "'|' || source || '|' || paid_pesos || '|' || paid_coins || '|' || "
      "ifnull(first_used_at, 'null') || '|' || manual_pause FROM vouchers WHERE code = '" +
      v->code + "'";
  EXPECT_EQ(text_of(row), "|100|0|396|60|1800000000|1800003600|pending|vend|12|12|null|0");
  EXPECT_EQ(v->expires_at, T + 3600);
  EXPECT_EQ(text_of("SELECT code || '|' || c || '|' || m || '|' || k || '|' || ts_unix "
                    "FROM sale_records"),
            v->code + "|12|100|vend|1800000000");
  EXPECT_TRUE(logs_.contains("voucher " + v->code + " generated for " + A +
                             ": 12 coins \u2192 100 min / 396 val (P10 + 2xP1)"));
  EXPECT_FALSE(logs_.contains("forfeit="));

  // Only the 10-coin rate: 13 coins buy it once and forfeit 3; 9 buy nothing.
  taluvex::testing::exec_sql("UPDATE rates SET active = 0 WHERE coins = 1");
  const std::optional<VendVoucher> forfeiting = vend_voucher(13, A, T);
  ASSERT_TRUE(forfeiting);
  EXPECT_TRUE(logs_.contains("13 coins \u2192 90 min / 360 val (P10), forfeit=3"));
  EXPECT_FALSE(vend_voucher(9, A, T));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM vouchers"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sale_records"), 2);
}

TEST_F(CoinSaleTest, WatchdogPrunesASessionUnpolledForMoreThanFifteenSeconds) {
  start_a();
  daemon_.clear();
  paying::watchdog_pass(slot_, T + 15);
  EXPECT_TRUE(slot_.find<PayingSession>(A));
  EXPECT_TRUE(daemon_.commands().empty());

  ASSERT_TRUE(slot_.poll(A, T + 10));
  paying::watchdog_pass(slot_, T + 25);
  EXPECT_TRUE(slot_.find<PayingSession>(A));
  paying::watchdog_pass(slot_, T + 26);
  EXPECT_FALSE(slot_.find<PayingSession>(A));
  EXPECT_EQ(daemon_.commands(), std::vector<std::string>{"slot off"});
  EXPECT_TRUE(logs_.contains("stuck paying session(s) pruned by watchdog after 15s no-poll: " + A +
                             " \u2014 powering slot off"));
  // No coin: one empty attempt of the device.
  EXPECT_EQ(scalar("SELECT fail_count FROM abuse_throttle WHERE key = 'mac:" + MAC_A + "'"), 1);

  paying::watchdog_pass(slot_, T + 31);
  EXPECT_EQ(daemon_.commands().size(), 1u);
}

TEST_F(CoinSaleTest, WatchdogSellsTheCoinsOfAPrunedSession) {
  add_coins(2);
  start_a();
  add_coins(12);
  paying::watchdog_pass(slot_, T + 16);
  const std::string code = text_of("SELECT code FROM vouchers");
  EXPECT_EQ(text_of("SELECT status || source || paid_coins || minutes_total FROM vouchers"),
            "pendingvend12100");
  EXPECT_EQ(text_of("SELECT k || c FROM sale_records WHERE code = '" + code + "'"), "vend12");
  EXPECT_TRUE(logs_.contains("paying session of " + A + " pruned with 12 coins: voucher " + code +
                             " created"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM abuse_throttle"), 0);
}

TEST_F(CoinSaleTest, WatchdogNamesCoinsItCannotSell) {
  taluvex::testing::exec_sql("UPDATE rates SET active = 0 WHERE coins = 1");
  start_a();
  add_coins(3);
  paying::watchdog_pass(slot_, T + 16);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM vouchers"), 0);
  EXPECT_TRUE(logs_.contains("coins forfeited: 3 coins of the paying session of " + A + " (mac " +
                             MAC_A + ", baseline 0): the coins buy no rate"));
  EXPECT_FALSE(slot_.find<PayingSession>(A));
}

TEST_F(CoinSaleTest, WatchdogCountsAnEmptyAttemptWhenTheCountCannotBeRead) {
  add_coins(4);
  start_a();
  taluvex::testing::exec_sql("ALTER TABLE coin_events RENAME TO coin_events_away");
  paying::watchdog_pass(slot_, T + 16);
  EXPECT_TRUE(logs_.contains("coins forfeited: unknown coins of the paying session of " + A +
                             " (mac " + MAC_A + ", baseline 4): the coin count could not be read"));
  EXPECT_EQ(scalar("SELECT fail_count FROM abuse_throttle WHERE key = 'mac:" + MAC_A + "'"), 1);
  EXPECT_EQ(daemon_.count("slot off"), 1u);
  EXPECT_FALSE(slot_.find<PayingSession>(A));
}

// The status page's session polls keep an extend session from the watchdog; once they
// stop, the pass credits its coins to the voucher.
TEST_F(CoinSaleTest, SessionPollsKeepAnExtendSessionUntilTheyStop) {
  db::exec(
      "INSERT INTO vouchers (code, mac, client_ip, minutes_total, minutes_used, "
      "validity_minutes, created_at, first_used_at, last_seen_at, expires_at, status, source, "
      "paid_pesos, paid_coins) VALUES ('EXT22222', ?, ?, 30, 20, 90, ?, ?, ?, ?, 'active', "
      "'vend', 6, 6)",
      MAC_A, A, T - 1000, T - 900, T - 5, T + 3600);
  Client client(A, MAC_A);
  ASSERT_EQ(extend::start(slot_, client).status, 200);
  add_coins(2);
  ASSERT_EQ(session::api_session(slot_, client, T + 10).body["extend"]["coins_inserted"], 2);
  paying::watchdog_pass(slot_, T + 16);
  EXPECT_TRUE(slot_.find<ExtendSession>(A));
  EXPECT_EQ(scalar("SELECT minutes_total FROM vouchers"), 30);

  paying::watchdog_pass(slot_, T + 26);
  EXPECT_FALSE(slot_.find<ExtendSession>(A));
  EXPECT_EQ(scalar("SELECT minutes_total FROM vouchers"), 40);
  EXPECT_EQ(text_of("SELECT k || c FROM sale_records"), "extend2");
  EXPECT_TRUE(
      logs_.contains("extend session of " + A + " pruned with 2 coins: voucher EXT22222 extended"));
}

}  // namespace
}  // namespace taluvex::portal
