// The coin slot's tables, the vouchers made from coins, the watchdog and the settling of
// sessions a killed portal left behind, run in-process on the real state database with a
// stand-in for the coin daemon's socket and a pinned clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "coin_socket_stub.hpp"
#include "common/access/coin_link.hpp"
#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "portal/coin_slot.hpp"
#include "portal/extend.hpp"
#include "portal/paying.hpp"
#include "portal/rates.hpp"
#include "portal/resumable.hpp"
#include "portal/session.hpp"
#include "portal/vend.hpp"
#include "portal/watchdog.hpp"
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
constexpr std::int64_t SEC = 1'000'000'000;
constexpr std::int64_t M0 = 5'000 * SEC;  // the monotonic clock at T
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
    at(T);
  }
  void TearDown() override {
    clock::unpin();
    clock::unpin_monotonic();
  }

  // Both clocks at t, as they run together while nobody steps the wall clock.
  static void at(std::int64_t t) {
    clock::pin(static_cast<double>(t));
    clock::pin_monotonic(M0 + (t - T) * SEC);
  }
  void pass_at(std::int64_t t) {
    at(t);
    watchdog::pass(slot_, t);
  }

  // The paying session of A with MAC_A, opened through the route's own start.
  void start_a() {
    Client client(A, MAC_A);
    const JsonAnswer answer = paying::start(slot_, client);
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
  }

  // A's live-status poll at t.
  JsonAnswer poll_a(std::int64_t t) {
    at(t);
    Client client(A, MAC_A);
    return paying::status(slot_, client);
  }

  // A's running voucher: 30 minutes, 20 used.
  static void running_voucher(const std::string& code) {
    db::exec(
        "INSERT INTO vouchers (code, mac, client_ip, minutes_total, minutes_used, "
        "validity_minutes, created_at, first_used_at, last_seen_at, expires_at, status, source, "
        "paid_pesos, paid_coins) VALUES (?, ?, ?, 30, 20, 90, ?, ?, ?, ?, 'active', 'vend', 6, "
        "6)",
        code, MAC_A, A, T - 1000, T - 900, T - 5, T + 3600);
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

  slot.open(A, PayingSession{T, T, 40, std::nullopt, {}}, T + 1);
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
  slot_.open(A, ExtendSession{"ABCDEFGH", T, 0, MAC_A, 0, {}}, T);
  Client client(A, MAC_A);
  const JsonAnswer answer = paying::start(slot_, client);
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(answer.body.dump(), R"({"ok":false,"error":"slot_busy","message":"Coinslot in use"})");
  EXPECT_TRUE(daemon_.commands().empty());
  EXPECT_FALSE(slot_.find<PayingSession>(A));
}

TEST_F(CoinSaleTest, RateComboJsonIsWrittenWithTheTextsSeparators) {
  const voucher::RateCombo combo = voucher::find_optimal_combo(12, load_rates());
  EXPECT_EQ(rate_combo_json(combo),
            R"([{"coins": 10, "minutes": 90, "validity_minutes": 360, "count": 1}, )"
            R"({"coins": 1, "minutes": 5, "validity_minutes": 18, "count": 2}])");
  EXPECT_EQ(combo_terms(combo).dump(),
            R"({"minutes":100,"validity_minutes":396,"summary":"P10 + 2xP1",)"
            R"("coins_used":12,"coins_forfeited":0})");
}

TEST_F(CoinSaleTest, SoldCoinsArePendingVouchersNamedToTheirBuyer) {
  taluvex::testing::put_config("vend_voucher_shelf_life_minutes", "60");
  bool settled = false;
  const std::vector<VendVoucher> sold =
      sell_session_coins(12, {A, MAC_A}, "paying", T, [&] { settled = true; });
  ASSERT_EQ(sold.size(), 1u);
  EXPECT_TRUE(settled);
  const VendVoucher& v = sold.front();
  const std::string row =
      "SELECT mac || '|' || minutes_total || '|' || minutes_used || '|' || validity_minutes || "
      "'|' || shelf_life_minutes || '|' || created_at || '|' || expires_at || '|' || status || "
      "'|' || source || '|' || paid_pesos || '|' || paid_coins || '|' || "
      "ifnull(first_used_at, 'null') || '|' || manual_pause || '|' || buyer_ip || '|' || "
      "buyer_mac FROM vouchers WHERE code = '" +
      v.code + "'";
  EXPECT_EQ(text_of(row),
            "|100|0|396|60|1800000000|1800003600|pending|vend|12|12|null|0|" + A + "|" + MAC_A);
  EXPECT_EQ(v.expires_at, T + 3600);
  EXPECT_EQ(text_of("SELECT code || '|' || c || '|' || m || '|' || k || '|' || ts_unix "
                    "FROM sale_records"),
            v.code + "|12|100|vend|1800000000");
  EXPECT_TRUE(logs_.contains("voucher " + v.code + " generated for " + A +
                             ": 12 coins \u2192 100 min / 396 val (P10 + 2xP1)"));
  EXPECT_FALSE(logs_.contains("forfeit="));

  // Only the 10-coin rate: 13 coins buy it once and forfeit 3; 9 buy nothing.
  taluvex::testing::exec_sql("UPDATE rates SET active = 0 WHERE coins = 1");
  ASSERT_EQ(sell_session_coins(13, {A, MAC_A}, "paying", T, [] {}).size(), 1u);
  EXPECT_TRUE(logs_.contains("13 coins \u2192 90 min / 360 val (P10), forfeit=3"));
  settled = false;
  EXPECT_TRUE(sell_session_coins(9, {A, MAC_A}, "paying", T, [&] { settled = true; }).empty());
  EXPECT_FALSE(settled);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM vouchers"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sale_records"), 2);
}

// One combination prices at most 50 coins. The slot goes off when the purchase reaches them;
// coins that still come in make a voucher of their own, and each is paid what priced it.
TEST_F(CoinSaleTest, TheSlotGoesOffAtTheCoinLimitAndLateCoinsMakeAVoucherOfTheirOwn) {
  start_a();
  add_coins(49);
  poll_a(T + 2);
  EXPECT_TRUE(daemon_.slot_on());
  add_coins(1);
  poll_a(T + 4);
  EXPECT_FALSE(daemon_.slot_on());
  poll_a(T + 6);
  EXPECT_EQ(daemon_.count("slot off"), 1u);
  add_coins(10);
  EXPECT_EQ(poll_a(T + 8).body["combo_preview"]["minutes"], 450 + 90);

  Client client(A, MAC_A);
  const JsonAnswer done = paying::done(slot_, client);
  ASSERT_EQ(done.status, 200) << done.body.dump();
  EXPECT_EQ(done.body["voucher"]["coins_used"], 50);
  EXPECT_EQ(done.body["voucher"]["minutes"], 450);
  ASSERT_EQ(done.body["more_vouchers"].size(), 1u);
  EXPECT_EQ(done.body["more_vouchers"][0]["coins_used"], 10);
  EXPECT_EQ(text_of("SELECT group_concat(p, ' ') FROM (SELECT paid_pesos || '/' || "
                    "minutes_total AS p FROM vouchers ORDER BY paid_pesos DESC)"),
            "50/450 10/90");
  EXPECT_EQ(text_of("SELECT group_concat(c, ' ') FROM (SELECT c FROM sale_records ORDER BY c "
                    "DESC)"),
            "50 10");
}

TEST_F(CoinSaleTest, WatchdogPrunesASessionUnpolledForMoreThanFifteenSeconds) {
  start_a();
  pass_at(T + 15);
  EXPECT_TRUE(slot_.find<PayingSession>(A));
  EXPECT_EQ(daemon_.count("slot off"), 0u);

  at(T + 10);
  ASSERT_TRUE(slot_.poll(A, T + 10));
  pass_at(T + 25);
  EXPECT_TRUE(slot_.find<PayingSession>(A));
  pass_at(T + 26);
  EXPECT_FALSE(slot_.find<PayingSession>(A));
  EXPECT_EQ(daemon_.count("slot off"), 1u);
  EXPECT_TRUE(logs_.contains("stuck paying session(s) pruned by watchdog after 15s no-poll: " + A +
                             " \u2014 powering slot off"));
  // No coin: one empty attempt of the device.
  EXPECT_EQ(scalar("SELECT fail_count FROM abuse_throttle WHERE key = 'mac:" + MAC_A + "'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM coin_sessions"), 0);

  pass_at(T + 31);
  EXPECT_EQ(daemon_.count("slot off"), 1u);
}

// The countdown lives in the page: the box ends a session that took no coin for the slot's
// time-out (30 s, and the poll's 15 s of grace), however often its page polls.
TEST_F(CoinSaleTest, PollsDoNotHoldTheSlotWithoutCoins) {
  struct Case {
    const char* name;
    std::int64_t coin_at;  // 0: none
    std::int64_t last_kept, ended;
  };
  const Case cases[] = {
      {"no coin: counted from the start", 0, T + 45, T + 46},
      {"counted from the last coin the box saw", T + 20, T + 65, T + 66},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    at(T);
    start_a();
    for (std::int64_t t = T + 5; t <= c.ended; ++t) {
      if (t == c.coin_at) add_coins(1);
      if ((t - T) % 5 == 0 || t == c.coin_at) poll_a(t);
      pass_at(t);
      EXPECT_EQ(slot_.find<PayingSession>(A).has_value(), t <= c.last_kept) << t - T;
    }
    EXPECT_TRUE(
        logs_.contains("paying session(s) ended by watchdog after 45s without a coin: " + A));
  }
  EXPECT_EQ(scalar("SELECT paid_coins FROM vouchers"), 1);
}

// The slot's time-outs are durations: a wall clock set back does not keep a slot whose page
// is gone (every other customer would get slot_busy until the clock passed the old time), and
// one put forward does not end a session whose page polled a moment ago.
TEST_F(CoinSaleTest, AClockStepNeitherKeepsNorEndsTheSlotsSession) {
  struct Case {
    const char* name;
    std::int64_t step;  // of the wall clock, right after the start
    std::int64_t secs;  // that pass on the monotonic clock before the pass
    bool ended;
  };
  const Case cases[] = {
      {"set back an hour, page gone", -3600, 16, true},
      {"set back an hour, page polled a moment ago", -3600, 5, false},
      {"put forward three hours, page polled a moment ago", 3 * 3600, 5, false},
      {"put forward three hours, page gone", 3 * 3600, 16, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    taluvex::testing::exec_sql("DELETE FROM abuse_throttle");
    CoinSlot slot;
    at(T);
    Client client(A, MAC_A);
    ASSERT_EQ(paying::start(slot, client).status, 200);
    const std::int64_t wall = T + c.step + c.secs;
    clock::pin(static_cast<double>(wall));
    clock::pin_monotonic(M0 + c.secs * SEC);
    watchdog::pass(slot, wall);
    EXPECT_EQ(slot.find<PayingSession>(A).has_value(), !c.ended);
    Client other(B, std::string("aa:bb:cc:dd:ee:51"));
    EXPECT_EQ(paying::start(slot, other).status, c.ended ? 200 : 409);
  }
}

// A coin the coin daemon accepted but has not stored (the database locked by another
// service) belongs to the session that was open when it dropped: no end settles without it,
// and no start counts it as the past. Each waits for the daemon, then refuses and keeps the
// session, slot off, until the coin is a row.
TEST_F(CoinSaleTest, NothingIsSettledOrStartedWhileTheDaemonHoldsUnstoredCoins) {
  Client client(A, MAC_A);
  // A start's baseline.
  daemon_.set_unstored(1);
  EXPECT_EQ(paying::start(slot_, client).status, 500);
  EXPECT_FALSE(slot_.find<PayingSession>(A));
  daemon_.set_unstored(0);
  add_coins(1);
  start_a();
  EXPECT_EQ(scalar("SELECT baseline_event_count FROM coin_sessions"), 1);

  // Done: the page shows the held coins, Done waits for them.
  add_coins(1);
  daemon_.set_unstored(2);
  EXPECT_EQ(poll_a(T + 2).body["coins_in_session"], 3);
  JsonAnswer done = paying::done(slot_, client);
  EXPECT_EQ(done.status, 503);
  EXPECT_EQ(done.body["error"], "coins not stored yet");
  EXPECT_TRUE(slot_.find<PayingSession>(A));
  EXPECT_FALSE(daemon_.slot_on());
  // Kept with its slot off: the pass does not power it again for the customer who pressed Done.
  pass_at(T + 4);
  EXPECT_FALSE(daemon_.slot_on());
  daemon_.set_unstored(0);
  add_coins(2);
  done = paying::done(slot_, client);
  ASSERT_EQ(done.status, 200) << done.body.dump();
  EXPECT_EQ(done.body["voucher"]["coins_used"], 3);

  // The watchdog.
  start_a();
  add_coins(1);
  daemon_.set_unstored(1);
  pass_at(T + 30);
  EXPECT_TRUE(slot_.find<PayingSession>(A));
  EXPECT_TRUE(logs_.contains("paying session of " + A + " kept for the next pass"));
  daemon_.set_unstored(0);
  add_coins(1);
  pass_at(T + 35);
  EXPECT_FALSE(slot_.find<PayingSession>(A));
  EXPECT_EQ(scalar("SELECT paid_coins FROM vouchers ORDER BY created_at DESC, rowid DESC"), 2);

  // An extension's Done.
  running_voucher("EXT22222");
  ASSERT_EQ(extend::start(slot_, client).status, 200);
  add_coins(1);
  daemon_.set_unstored(1);
  done = extend::done(slot_, client);
  EXPECT_EQ(done.status, 503);
  EXPECT_TRUE(slot_.find<ExtendSession>(A));
  daemon_.set_unstored(0);
  add_coins(1);
  done = extend::done(slot_, client);
  ASSERT_EQ(done.status, 200) << done.body.dump();
  EXPECT_EQ(scalar("SELECT minutes_total FROM vouchers WHERE code = 'EXT22222'"), 40);
}

// A coin daemon that cannot be asked holds no coin in memory, but may have left coins in its
// spool for its next start: until they are rows, no end is settled on a count without them.
TEST(CoinDaemonAway, ASpoolWithCoinsHoldsTheEndBack) {
  ASSERT_TRUE(taluvex::testing::in_sandbox());
  taluvex::testing::fresh_db();
  example_rates();
  taluvex::testing::put_config("device_role", "vendo");
  std::filesystem::remove(coin_link::COIN_SOCKET);
  CoinSlot slot;
  slot.reserve(A, PayingSession{}, T);
  slot.open(A, PayingSession{T, T, 0, MAC_A, {}}, T);
  add_coins(1);
  std::ofstream(coin_link::COIN_SPOOL) << std::string(24, 'x');
  Client client(A, MAC_A);
  EXPECT_EQ(paying::done(slot, client).status, 503);
  std::filesystem::resize_file(coin_link::COIN_SPOOL, 0);
  add_coins(1);
  const JsonAnswer done = paying::done(slot, client);
  ASSERT_EQ(done.status, 200) << done.body.dump();
  EXPECT_EQ(done.body["voucher"]["coins_used"], 2);
  std::filesystem::remove(coin_link::COIN_SPOOL);
}

// A start whose slot-on failed may still have powered the slot (a request that timed out can
// be run late): it switches the slot off again, since its reservation held the slot for
// nobody else. A restart's failure leaves the slot to the session that holds it.
TEST_F(CoinSaleTest, AFailedSlotOnLeavesTheSlotOffUnlessASessionHoldsIt) {
  Client client(A, MAC_A);
  daemon_.unanswered("slot on");
  EXPECT_EQ(paying::start(slot_, client).status, 503);
  EXPECT_FALSE(daemon_.slot_on());
  EXPECT_EQ(daemon_.commands(), (std::vector<std::string>{"slot on", "slot off"}));
  EXPECT_FALSE(slot_.find<PayingSession>(A));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM coin_sessions"), 0);

  daemon_.unanswered("");
  start_a();
  daemon_.unanswered("slot on");
  daemon_.clear();
  EXPECT_EQ(paying::start(slot_, client).status, 503);
  EXPECT_TRUE(daemon_.slot_on());
  EXPECT_EQ(daemon_.count("slot off"), 0u);
  EXPECT_TRUE(slot_.find<PayingSession>(A));
}

// The coin daemon starts with the slot off: an open session whose slot the pass finds off is
// powered again, and its page is told while it is off; one whose slot went off at the coin
// limit stays off.
TEST_F(CoinSaleTest, AnOpenSessionsSlotIsPoweredAgain) {
  start_a();
  coin_link::slot_off();  // as a restarted daemon has it
  EXPECT_EQ(poll_a(T + 1).body["slot_unpowered"], true);
  pass_at(T + 5);
  EXPECT_TRUE(daemon_.slot_on());
  EXPECT_TRUE(logs_.contains("coin slot found off with the paying session of " + A +
                             " open: powered again"));
  EXPECT_EQ(poll_a(T + 6).body["slot_unpowered"], false);

  add_coins(voucher::MAX_COINS_PER_TX);
  poll_a(T + 7);
  EXPECT_FALSE(daemon_.slot_on());
  pass_at(T + 10);
  EXPECT_FALSE(daemon_.slot_on());
  EXPECT_EQ(poll_a(T + 11).body["slot_unpowered"], false);
}

// Line 157's rule: a session a Done has claimed is the Done's; a watchdog taking it too would
// sell its coins twice.
TEST_F(CoinSaleTest, TheWatchdogLeavesASessionADoneIsEnding) {
  start_a();
  add_coins(3);
  ASSERT_TRUE(slot_.claim<PayingSession>(A).session);
  pass_at(T + 100);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM vouchers"), 0);
  slot_.unclaim<PayingSession>(A);
  Client client(A, MAC_A);
  ASSERT_EQ(paying::done(slot_, client).status, 200);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM vouchers"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sale_records"), 1);
}

TEST_F(CoinSaleTest, WatchdogSellsTheCoinsOfAPrunedSession) {
  add_coins(2);
  start_a();
  add_coins(12);
  pass_at(T + 16);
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
  pass_at(T + 16);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM vouchers"), 0);
  EXPECT_TRUE(logs_.contains("coins forfeited: 3 coins of the paying session of " + A + " (mac " +
                             MAC_A + ", baseline 0): the coins buy no rate"));
  EXPECT_FALSE(slot_.find<PayingSession>(A));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM coin_sessions"), 0);
}

// A count that cannot be read is not "no coins": the session waits, slot off, for a pass that
// can count them.
TEST_F(CoinSaleTest, WatchdogKeepsASessionWhoseCountCannotBeRead) {
  add_coins(4);
  start_a();
  add_coins(2);
  taluvex::testing::exec_sql("ALTER TABLE coin_events RENAME TO coin_events_away");
  pass_at(T + 16);
  EXPECT_TRUE(logs_.contains("paying session of " + A +
                             " kept for the next pass: the coin count could not be read"));
  EXPECT_EQ(daemon_.count("slot off"), 1u);
  EXPECT_TRUE(slot_.find<PayingSession>(A));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM abuse_throttle"), 0);

  taluvex::testing::exec_sql("ALTER TABLE coin_events_away RENAME TO coin_events");
  pass_at(T + 21);
  EXPECT_FALSE(slot_.find<PayingSession>(A));
  EXPECT_EQ(scalar("SELECT paid_coins FROM vouchers"), 2);
}

// A portal killed with a purchase open: its next start finds the session in the database and
// sells its coins before it serves, to the device that put them in.
TEST_F(CoinSaleTest, ASessionAKilledPortalLeftIsSettledAtStartForItsBuyer) {
  start_a();
  EXPECT_EQ(text_of("SELECT kind || '|' || client_ip || '|' || mac || '|' || "
                    "baseline_event_count FROM coin_sessions"),
            "paying|" + A + "|" + MAC_A + "|0");
  add_coins(7);
  CoinSlot next_run;
  watchdog::settle_stored(next_run, T + 100);
  const std::string code = text_of("SELECT code FROM vouchers");
  EXPECT_EQ(text_of("SELECT status || '|' || paid_coins || '|' || buyer_ip || '|' || buyer_mac "
                    "FROM vouchers"),
            "pending|7|" + A + "|" + MAC_A);
  EXPECT_TRUE(logs_.contains("paying session of " + A + " settled at start with 7 coins: voucher " +
                             code + " created"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM coin_sessions"), 0);
  EXPECT_FALSE(next_run.find<PayingSession>(A));

  // Its buyer is offered it, by MAC on the login page and by address and MAC in the status.
  Client buyer(A, MAC_A);
  EXPECT_EQ(resumable_session_for_client(buyer)->code, code);
  EXPECT_EQ(paying::status(next_run, buyer).body["unused_vouchers"][0]["code"], code);
  Client stranger(A, std::string("aa:bb:cc:dd:ee:99"));
  EXPECT_TRUE(paying::status(next_run, stranger).body["unused_vouchers"].empty());
  EXPECT_FALSE(resumable_session_for_client(stranger));
}

// Until the stored sessions can be read, another device's start would count their coins too.
TEST_F(CoinSaleTest, UnreadableStoredSessionsHoldTheSlot) {
  start_a();
  add_coins(2);
  taluvex::testing::exec_sql("ALTER TABLE coin_sessions RENAME TO coin_sessions_away");
  CoinSlot next_run;
  watchdog::settle_stored(next_run, T);
  Client other(B, std::string("aa:bb:cc:dd:ee:51"));
  EXPECT_EQ(paying::start(next_run, other).status, 409);
  taluvex::testing::exec_sql("ALTER TABLE coin_sessions_away RENAME TO coin_sessions");
  at(T + 5);
  watchdog::pass(next_run, T + 5);
  EXPECT_EQ(text_of("SELECT paid_coins || buyer_ip FROM vouchers"), "2" + A);
  EXPECT_EQ(paying::start(next_run, other).status, 200);
}

// A restart of its own session powers the slot; if a Cancel ended the session meanwhile, the
// slot must not stay on for nobody.
TEST_F(CoinSaleTest, ARestartWhoseSessionEndedMeanwhileLeavesTheSlotOff) {
  start_a();
  daemon_.hold("slot on");
  JsonAnswer restarted;
  std::thread restart([&] {
    Client client(A, MAC_A);
    restarted = paying::start(slot_, client);
  });
  ASSERT_TRUE(daemon_.held_waiting());
  Client client(A, MAC_A);
  EXPECT_EQ(paying::cancel(slot_, client).status, 200);
  daemon_.release();
  restart.join();
  EXPECT_EQ(restarted.status, 409);
  EXPECT_EQ(restarted.body["error"], "session ended");
  EXPECT_FALSE(daemon_.slot_on());
  EXPECT_FALSE(slot_.find<PayingSession>(A));
}

// Polls that come together share one read of the daemon, but never a read that began before
// they came: a slot switched on while a read was under way shows in every later poll.
TEST_F(CoinSaleTest, PollsShareADaemonReadButNeverOneBegunBeforeThem) {
  daemon_.hold("status");
  JsonAnswer first;
  std::thread first_poll([&] {
    Client client(A, MAC_A);
    first = paying::status(slot_, client, std::chrono::steady_clock::now());
  });
  ASSERT_TRUE(daemon_.held_waiting());
  coin_link::slot_on();
  const auto arrived = std::chrono::steady_clock::now();
  std::vector<JsonAnswer> later(4);
  std::vector<std::thread> later_polls;
  for (JsonAnswer& answer : later) {
    later_polls.emplace_back([&] {
      Client client(B, std::string("aa:bb:cc:dd:ee:51"));
      answer = paying::status(slot_, client, arrived);
    });
  }
  daemon_.release();
  first_poll.join();
  for (std::thread& t : later_polls) t.join();
  EXPECT_EQ(first.body["slot_on"], false);
  for (const JsonAnswer& answer : later) {
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body["slot_on"], true);
  }
  EXPECT_EQ(daemon_.count("status"), 2u);
}

// The status page's paying polls keep an extend session from the watchdog; once they stop,
// the pass credits its coins to the voucher.
TEST_F(CoinSaleTest, SessionPollsKeepAnExtendSessionUntilTheyStop) {
  running_voucher("EXT22222");
  Client client(A, MAC_A);
  ASSERT_EQ(extend::start(slot_, client).status, 200);
  add_coins(2);
  at(T + 10);
  ASSERT_EQ(session::api_session(slot_, client, T + 10, true).body["extend"]["coins_inserted"], 2);
  pass_at(T + 16);
  EXPECT_TRUE(slot_.find<ExtendSession>(A));
  EXPECT_EQ(scalar("SELECT minutes_total FROM vouchers"), 30);

  pass_at(T + 26);
  EXPECT_FALSE(slot_.find<ExtendSession>(A));
  EXPECT_EQ(scalar("SELECT minutes_total FROM vouchers"), 40);
  EXPECT_EQ(text_of("SELECT k || c FROM sale_records"), "extend2");
  EXPECT_TRUE(
      logs_.contains("extend session of " + A + " pruned with 2 coins: voucher EXT22222 extended"));
}

// After a refused Done the status page may stay open for hours: its ordinary polls read the
// session without holding the slot; only the polls of its paying state keep it.
TEST_F(CoinSaleTest, OnlyThePayingPageKeepsAnExtendSession) {
  taluvex::testing::exec_sql("UPDATE rates SET active = 0 WHERE coins = 1");
  running_voucher("EXT22222");
  for (const bool paying_page : {false, true}) {
    SCOPED_TRACE(paying_page ? "paying page" : "open status page");
    Client client(A, MAC_A);
    ASSERT_EQ(extend::start(slot_, client).status, 200);
    add_coins(3);
    ASSERT_EQ(extend::done(slot_, client).body["error"], "no rate combo possible");
    at(T + 10);
    EXPECT_EQ(
        session::api_session(slot_, client, T + 10, paying_page).body["extend"]["coins_inserted"],
        3);
    pass_at(T + 16);
    EXPECT_EQ(slot_.find<ExtendSession>(A).has_value(), paying_page);
  }
  EXPECT_TRUE(logs_.contains("coins forfeited: 3 coins of the extend session of " + A));
}

// A voucher that expires while its coins go in: the paying page's polls keep the session and
// show the coins, and Done sells them as a new voucher.
TEST_F(CoinSaleTest, AnExtendSessionOutlivesItsVoucher) {
  running_voucher("EXT22222");
  Client client(A, MAC_A);
  ASSERT_EQ(extend::start(slot_, client).status, 200);
  add_coins(2);
  db::exec("UPDATE vouchers SET status = 'expired'");
  at(T + 10);
  const JsonAnswer polled = session::api_session(slot_, client, T + 10, true);
  EXPECT_TRUE(polled.body["voucher"].is_null());
  EXPECT_EQ(polled.body["extend"]["coins_inserted"], 2);
  pass_at(T + 16);
  ASSERT_TRUE(slot_.find<ExtendSession>(A));

  const JsonAnswer done = extend::done(slot_, client);
  EXPECT_EQ(done.status, 409);
  EXPECT_EQ(done.body["error"], "voucher is expired, cannot extend");
  const std::string code = done.body["voucher"]["code"];
  EXPECT_EQ(text_of("SELECT status || '|' || paid_coins || '|' || buyer_mac FROM vouchers WHERE "
                    "code = '" +
                    code + "'"),
            "pending|2|" + MAC_A);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM coin_sessions"), 0);
}

// The status poll shows a device the vouchers it bought at its address and has not used,
// newest first and five at most, a tie in time broken by the later row; nothing bought
// elsewhere, used, or past its shelf life.
TEST_F(CoinSaleTest, TheStatusOffersTheNewestUnusedVouchersOfItsBuyer) {
  struct Row {
    const char* code;
    std::int64_t created_at;
    const char* status;
    const std::string* ip;
    std::int64_t expires_at;
  };
  const Row rows[] = {
      {"OLDEST01", T - 500, "pending", &A, T + 60}, {"TIED0001", T - 100, "pending", &A, T + 60},
      {"TIED0002", T - 100, "pending", &A, T + 60}, {"NEWEST01", T - 10, "pending", &A, T + 60},
      {"MIDDLE01", T - 300, "pending", &A, T + 60}, {"MIDDLE02", T - 200, "pending", &A, T + 60},
      {"USED0001", T - 5, "active", &A, T + 60},    {"OTHERIP1", T - 5, "pending", &B, T + 60},
      {"EXPIRED1", T - 5, "pending", &A, T},
  };
  for (const Row& r : rows) {
    db::exec(
        "INSERT INTO vouchers (code, mac, minutes_total, validity_minutes, created_at, "
        "expires_at, status, source, paid_pesos, paid_coins, buyer_ip, buyer_mac) VALUES "
        "(?, '', 30, 60, ?, ?, ?, 'vend', 3, 3, ?, ?)",
        r.code, r.created_at, r.expires_at, r.status, *r.ip, MAC_A);
  }
  std::vector<std::string> shown;
  const JsonAnswer polled = poll_a(T);
  for (const auto& v : polled.body["unused_vouchers"]) shown.push_back(v["code"]);
  EXPECT_EQ(shown,
            (std::vector<std::string>{"NEWEST01", "TIED0002", "TIED0001", "MIDDLE02", "MIDDLE01"}));

  // A read that fails offers nothing and still answers the rest.
  taluvex::testing::exec_sql("ALTER TABLE vouchers RENAME TO vouchers_away");
  const JsonAnswer failed = poll_a(T);
  EXPECT_EQ(failed.status, 200);
  EXPECT_TRUE(failed.body["unused_vouchers"].empty());
  EXPECT_EQ(failed.body["coin_countdown_secs"], 30);
  EXPECT_TRUE(logs_.contains("unused voucher lookup failed"));
}

// Every device's status page polls several times a minute: once its worker has read the
// database, a poll reuses that connection, with or without a purchase under way.
TEST_F(CoinSaleTest, AWarmStatusPollOpensNoDatabaseConnection) {
  taluvex::testing::put_config("portal_coin_countdown_secs", "45");
  db::exec(
      "INSERT INTO vouchers (code, mac, minutes_total, validity_minutes, created_at, "
      "expires_at, status, source, paid_pesos, paid_coins, buyer_ip, buyer_mac) VALUES "
      "('UNUSED01', '', 30, 60, ?, ?, 'pending', 'vend', 3, 3, ?, ?)",
      T - 10, T + 60, A, MAC_A);
  ASSERT_EQ(poll_a(T).body["unused_vouchers"].size(), 1u);
  const std::uint64_t opened = db::connections_opened();
  const JsonAnswer idle = poll_a(T + 1);
  EXPECT_EQ(idle.body["coin_countdown_secs"], 45);
  EXPECT_EQ(idle.body["unused_vouchers"][0]["code"], "UNUSED01");
  EXPECT_EQ(db::connections_opened(), opened);

  start_a();
  add_coins(3);
  ASSERT_EQ(poll_a(T + 2).body["coins_in_session"], 3);
  const std::uint64_t paying = db::connections_opened();
  const JsonAnswer polled = poll_a(T + 3);
  EXPECT_EQ(polled.body["coins_in_session"], 3);
  EXPECT_FALSE(polled.body["combo_preview"].is_null());
  EXPECT_EQ(db::connections_opened(), paying);
}

}  // namespace
}  // namespace taluvex::portal
