// The cash-box ledger over the real state database: per-box figures from vouchers and
// grants, collections and their history.
#include "common/records/cashbox_ledger.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <functional>
#include <string>
#include <vector>

#include "common/access/voucher_life.hpp"
#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "common/base/fmt.hpp"
#include "common/base/log.hpp"
#include "support.hpp"

namespace cl = taluvex::cashbox_ledger;
namespace db = taluvex::db;
namespace clk = taluvex::clock;
using taluvex::testing::exec_sql;
using taluvex::testing::LogCapture;

namespace {

constexpr std::int64_t T = 1779000000;

std::string sql_int(std::optional<std::int64_t> v) { return v ? std::to_string(*v) : "NULL"; }

void voucher(const std::string& code, const std::string& source, std::int64_t pesos,
             std::int64_t coins, std::optional<std::int64_t> first_used_at = std::nullopt,
             std::optional<std::int64_t> source_vlan = std::nullopt, std::int64_t created_at = T) {
  exec_sql("INSERT INTO vouchers (code, mac, minutes_total, validity_minutes, created_at, "
           "first_used_at, expires_at, status, source, source_vlan, paid_pesos, paid_coins) "
           "VALUES ('" + code + "', '', 60, 120, " + std::to_string(created_at) + ", " +
           sql_int(first_used_at) + ", 0, 'pending', '" + source + "', " + sql_int(source_vlan) +
           ", " + std::to_string(pesos) + ", " + std::to_string(coins) + ")");
}

// Coins the own slot's daemon recorded, one coin_events row each, at a wall-clock second.
void coins(int count, std::int64_t at) {
  for (int i = 0; i < count; ++i) {
    exec_sql("INSERT INTO coin_events (ts_unix, ts_monotonic_ns) VALUES (" + std::to_string(at) +
             ", " + std::to_string(i) + ")");
  }
}

// Coins dropped at the own slot on a running voucher, as the portal credits an extension:
// recorded by the slot, then added to the voucher.
void extend_at_own_slot(const std::string& code, int count, std::int64_t at) {
  coins(count, at);
  SQLite::Database conn = db::open_db(false);
  SQLite::Statement q(conn, "SELECT paid_pesos, paid_coins FROM vouchers WHERE code = ?");
  q.bind(1, code);
  ASSERT_TRUE(q.executeStep());
  const std::int64_t pesos = q.getColumn(0).getInt64() + count;
  const std::int64_t paid = q.getColumn(1).getInt64() + count;
  q.reset();
  ASSERT_TRUE(taluvex::voucher_life::extend_by_coins(conn, code, {120, 240, T + 7200, pesos, paid},
                                                     at));
}

// A purchase under way at the own slot since the count of coins recorded so far.
void purchase_open() {
  exec_sql("INSERT INTO coin_sessions (client_ip, kind, mac, voucher_code, baseline_event_count, "
           "started_at) VALUES ('10.0.10.50', 'paying', 'aa:bb:cc:00:00:01', NULL, (SELECT "
           "COUNT(*) FROM coin_events), " + std::to_string(T) + ")");
}

void grant(std::int64_t vlan, const std::string& name, const std::string& comment,
           std::int64_t created_at) {
  exec_sql("INSERT INTO guest_grants (vlan, ros_id, name, comment, created_at, updated_at) "
           "VALUES (" + std::to_string(vlan) + ", '*1', '" + name + "', '" + comment + "', " +
           std::to_string(created_at) + ", " + std::to_string(created_at) + ")");
}

void segment(std::int64_t vlan, bool centralize) {
  exec_sql("INSERT INTO remote_vendos (vlan, subnet, created_at, centralize_vouchers) VALUES (" +
           std::to_string(vlan) + ", '10.0." + std::to_string(vlan) + ".0/24', 1, " +
           (centralize ? "1" : "0") + ")");
}

const cl::Box& box_of(const std::vector<cl::Box>& boxes, const std::string& key) {
  for (const cl::Box& b : boxes) {
    if (b.device_key == key) return b;
  }
  throw std::runtime_error("no box " + key);
}

// A collection as the admin records it: what the box row showed when it was opened.
void collect(const std::string& key, std::int64_t at,
             std::optional<std::int64_t> counted = std::nullopt) {
  const cl::Box box = box_of(cl::list_devices(), key);
  ASSERT_TRUE(cl::record_collection(key, box.uncollected, box.lifetime, counted, "", at));
}

class CashboxLedger : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(taluvex::log::setup());
    taluvex::testing::fresh_db();
    cl::init();
    clk::pin(T + 1000);
  }
  void TearDown() override { clk::unpin(); }
};

}  // namespace

TEST_F(CashboxLedger, FiguresPerBox) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    const char* key;
    cl::Totals lifetime;
    cl::Totals uncollected;
  };
  const std::vector<Case> cases = {
      {"never collected: uncollected is the lifetime",
       [] {
         voucher("V1", "vend", 5, 5);
         voucher("V2", "vend", 10, 10);
       },
       "opi", {15, 15, 0, 2, 0}, {15, 15, 0, 2, 0}},
      {"an extend after a collection belongs to the new period",
       [] {
         voucher("V1", "vend", 500, 500);
         collect("opi", T + 100);
         voucher("V2", "vend", 100, 100, std::nullopt, std::nullopt, T + 200);
         exec_sql("UPDATE vouchers SET paid_coins = paid_coins + 20, paid_pesos = paid_pesos + 20 "
                  "WHERE code = 'V1'");
       },
       "opi", {620, 620, 0, 2, 0}, {120, 120, 0, 1, 0}},
      {"an odometer above the lifetime clamps to 0",
       [] {
         voucher("V1", "vend", 5, 5);
         ASSERT_TRUE(
             cl::record_collection("opi", cl::ZERO, cl::Totals{100, 100, 100, 100}, {}, "", T));
       },
       "opi", {5, 5, 0, 1, 0}, {0, 0, 0, 0, 0}},
      {"a custom voucher counts from its first use, as pesos without coins",
       [] {
         voucher("C1", "custom", 50, 0);
         voucher("C2", "custom", 30, 0, T + 10);
         voucher("C3", "custom", 40, 10, T + 10);  // extended with coins
       },
       "opi", {10, 40, 30, 2, 0}, {10, 40, 30, 2, 0}},
      {"a batch voucher is one sale and no money",
       [] { voucher("B1", "batch", 0, 0); }, "opi", {0, 0, 0, 1, 0}, {0, 0, 0, 1, 0}},
      {"an esp voucher counts for its centralizing sub-vendo",
       [] {
         segment(12, true);
         voucher("E1", "esp", 10, 10, std::nullopt, 12);
         voucher("E2", "esp", 20, 0, T + 5, 12);
       },
       "vlan:12", {10, 10, 0, 2}, {10, 10, 0, 2}},
      {"... and never for the own slot",
       [] {
         segment(12, true);
         voucher("E1", "esp", 10, 10, std::nullopt, 12);
       },
       "opi", {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}},
      {"a grants box: comments parsed, a garbled one adds nothing, a grant of the collection's "
       "second is not uncollected",
       [] {
         segment(11, false);
         grant(11, "G0", "60m|3|V|1440m", T);
         grant(11, "G1", "60m|7|V|1440m", T + 100);
         collect("vlan:11", T + 100);
         grant(11, "G2", "60m|5|V|1440m", T + 101);
         grant(11, "G3", "120m| 10 |V|1440m", T + 102);
         grant(11, "G4", "60m|x|V|1440m", T + 103);
         grant(12, "G5", "60m|9|V|1440m", T + 103);
       },
       "vlan:11", {25, 25, 0, 5}, {15, 15, 0, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    taluvex::testing::fresh_db();
    c.setup();
    const cl::Box box = box_of(cl::list_devices(), c.key);
    EXPECT_EQ(box.lifetime, c.lifetime);
    EXPECT_EQ(box.uncollected, c.uncollected);
  }
}

TEST_F(CashboxLedger, DeletedGrantsLowerTheFigures) {
  segment(11, false);
  grant(11, "G1", "60m|5|V|1440m", T);
  collect("vlan:11", T + 10);
  grant(11, "G2", "60m|4|V|1440m", T + 20);
  exec_sql("DELETE FROM guest_grants");
  const cl::Box box = box_of(cl::list_devices(), "vlan:11");
  EXPECT_EQ(box.lifetime, cl::ZERO);
  EXPECT_EQ(box.uncollected, cl::ZERO);
}

// The own slot's box holds every coin its daemon recorded: a cancelled purchase or extension
// sells nothing, yet its coins stay in the box and are expected at the count, once.
TEST_F(CashboxLedger, ForfeitedCoinsAreExpectedInTheBox) {
  coins(3, T);
  voucher("V0", "vend", 3, 3);
  collect("opi", T + 50, 3);

  coins(5, T + 100);  // a purchase
  voucher("V1", "vend", 5, 5, std::nullopt, std::nullopt, T + 101);
  coins(1, T + 200);  // an extension of it
  exec_sql("UPDATE vouchers SET paid_coins = paid_coins + 1, paid_pesos = paid_pesos + 1 "
           "WHERE code = 'V1'");
  coins(1, T + 300);  // an extension cancelled: the voucher is left as it was
  coins(2, T + 400);  // a purchase cancelled: no voucher
  const cl::Box box = box_of(cl::list_devices(), "opi");
  ASSERT_TRUE(box.uncollected && box.lifetime);
  EXPECT_EQ(box.uncollected, (cl::Totals{6, 6, 0, 1, 9}));
  EXPECT_EQ(box.uncollected->forfeited(), 3);
  EXPECT_EQ(box.uncollected->in_box(), 9);
  EXPECT_EQ(box.lifetime->in_box(), 12);
  EXPECT_EQ(cl::uncollected_totals(std::nullopt, true, box.last_collection), box.uncollected);

  collect("opi", T + 500, 9);
  const auto rows = cl::history("opi");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].expected_coins, 9);
  EXPECT_EQ(rows[0].variance, 0);
  EXPECT_EQ(rows[1].expected_coins, 3);

  // The next period holds only what came after the collection; the 3 coins no sale took
  // before it went with that box.
  coins(1, T + 600);
  voucher("V2", "vend", 1, 1, std::nullopt, std::nullopt, T + 601);
  EXPECT_EQ(box_of(cl::list_devices(), "opi").uncollected, (cl::Totals{1, 1, 0, 1, 1, 3}));

  // The box collected while a purchase is under way holds its coins; the sale that ends the
  // purchase after the collection brings no coin into the next box.
  coins(2, T + 700);
  collect("opi", T + 750, 3);
  EXPECT_EQ(cl::history("opi").at(0).variance, 0);
  voucher("V3", "vend", 2, 2, std::nullopt, std::nullopt, T + 800);
  const cl::Box after = box_of(cl::list_devices(), "opi");
  ASSERT_TRUE(after.uncollected);
  EXPECT_EQ(after.uncollected->in_box(), 0);
  EXPECT_EQ(after.uncollected->forfeited(), 0);
  EXPECT_EQ(cl::uncollected_totals(std::nullopt, true, after.last_collection), after.uncollected);
  coins(1, T + 900);  // and a coin that bought nothing is expected as ever
  EXPECT_EQ(box_of(cl::list_devices(), "opi").uncollected->in_box(), 1);
  collect("opi", T + 950, 1);
  EXPECT_EQ(cl::history("opi").at(0).variance, 0);
}

// A ledger kept before the slot's coins were read: the table gains their column, its rows stay
// readable, and the period after its newest collection counts the coins recorded after that
// collection's second. The next collection stores a reading, and the period after it goes by
// the reading, not by clock time.
TEST_F(CashboxLedger, ACollectionStoredWithoutTheCoinReadingBoundsItsPeriodByTime) {
  exec_sql("DROP TABLE cashbox_ledger");
  exec_sql("CREATE TABLE cashbox_ledger (id INTEGER PRIMARY KEY AUTOINCREMENT, device_key TEXT "
           "NOT NULL, collected_at INTEGER NOT NULL, period_from INTEGER NOT NULL, "
           "expected_coins INTEGER NOT NULL DEFAULT 0, expected_pesos INTEGER NOT NULL DEFAULT 0, "
           "odo_coins INTEGER NOT NULL DEFAULT 0, odo_pesos INTEGER NOT NULL DEFAULT 0, "
           "odo_custom INTEGER NOT NULL DEFAULT 0, odo_sales INTEGER NOT NULL DEFAULT 0, "
           "counted_coins INTEGER, note TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL)");
  coins(4, T);
  voucher("V0", "vend", 4, 4);
  coins(1, T + 50);  // forfeited in the collection's own second: in that collection's box
  exec_sql("INSERT INTO cashbox_ledger (device_key, collected_at, period_from, expected_coins, "
           "expected_pesos, odo_coins, odo_pesos, odo_custom, odo_sales, counted_coins, note, "
           "created_at) VALUES ('opi', " + std::to_string(T + 50) + ", 0, 4, 4, 4, 4, 0, 1, 5, "
           "'', " + std::to_string(T + 50) + ")");
  LogCapture logs;
  cl::init();
  EXPECT_EQ(logs.lines(), std::vector<std::string>{
                              "collections: migrated \u2014 added cashbox_ledger.odo_dropped"});
  EXPECT_EQ(cl::history("opi").at(0).variance, 1);

  // Coins that can be counted but not by their time leave that period unread, not empty.
  exec_sql("ALTER TABLE coin_events RENAME TO kept");
  exec_sql("CREATE TABLE coin_events (id INTEGER PRIMARY KEY)");
  EXPECT_EQ(box_of(cl::list_devices(), "opi").uncollected, std::nullopt);
  EXPECT_EQ(cl::uncollected_totals(std::nullopt, true, cl::last_collection("opi")), std::nullopt);
  exec_sql("DROP TABLE coin_events");
  exec_sql("ALTER TABLE kept RENAME TO coin_events");

  coins(2, T + 60);  // a purchase cancelled after the collection
  const cl::Box box = box_of(cl::list_devices(), "opi");
  // The coin that bought nothing before the collection went with its box.
  EXPECT_EQ(box.uncollected, (cl::Totals{0, 0, 0, 0, 2, 1}));
  EXPECT_EQ(cl::uncollected_totals(std::nullopt, true, box.last_collection), box.uncollected);
  collect("opi", T + 100, 2);
  EXPECT_EQ(cl::history("opi").at(0).expected_coins, 2);
  EXPECT_EQ(cl::last_collection("opi")->odometer, (cl::Totals{4, 4, 0, 1, 7}));

  // A coin recorded while the clock stood behind the collection's time is still the new
  // period's.
  coins(1, T + 90);
  EXPECT_EQ(box_of(cl::list_devices(), "opi").uncollected, (cl::Totals{0, 0, 0, 0, 1, 3}));
}

// A purchase under way when a collection without a coin reading was stored: its coins were in
// that collection's box, and its sale after the collection brings none into this one.
TEST_F(CashboxLedger, APurchaseSpanningACollectionWithoutACoinReadingIsNotExpectedAgain) {
  coins(3, T);
  voucher("V0", "vend", 3, 3);
  coins(2, T + 40);  // a purchase under way at the collection
  exec_sql("INSERT INTO cashbox_ledger (device_key, collected_at, period_from, expected_coins, "
           "expected_pesos, odo_coins, odo_pesos, odo_custom, odo_sales, counted_coins, note, "
           "created_at) VALUES ('opi', " + std::to_string(T + 50) + ", 0, 3, 3, 3, 3, 0, 1, 5, "
           "'', " + std::to_string(T + 50) + ")");
  voucher("V1", "vend", 2, 2, std::nullopt, std::nullopt, T + 60);
  const cl::Box box = box_of(cl::list_devices(), "opi");
  ASSERT_TRUE(box.uncollected);
  EXPECT_EQ(box.uncollected->in_box(), 0);
  EXPECT_EQ(box.uncollected->forfeited(), 0);
  EXPECT_EQ(cl::uncollected_totals(std::nullopt, true, box.last_collection), box.uncollected);
}

// A coin is expected once, in the box of the slot that took it: a sub-vendo's voucher topped
// up at the own slot leaves those coins in the own slot's box, sold, not forfeited, and its
// board's box expects only what the board took. An own voucher's extension stays the own box's
// once.
TEST_F(CashboxLedger, CoinsOfAnExtensionAtTheOwnSlotAreExpectedInItsBoxAlone) {
  segment(12, true);
  voucher("E1", "esp", 10, 10, std::nullopt, 12);
  voucher("E2", "esp", 20, 0, std::nullopt, 12);  // a board's voucher sold for no coins
  coins(4, T);
  voucher("V1", "vend", 4, 4);
  exec_sql("UPDATE vouchers SET status = 'active'");
  extend_at_own_slot("E1", 5, T + 10);
  extend_at_own_slot("E2", 3, T + 20);
  extend_at_own_slot("V1", 2, T + 30);

  const std::vector<cl::Box> boxes = cl::list_devices();
  const cl::Box& own = box_of(boxes, "opi");
  const cl::Box& board = box_of(boxes, "vlan:12");
  ASSERT_TRUE(own.uncollected && board.uncollected);
  EXPECT_EQ(own.lifetime, (cl::Totals{14, 14, 0, 1, 14}));
  EXPECT_EQ(own.uncollected->forfeited(), 0);
  EXPECT_EQ(board.lifetime, (cl::Totals{10, 10, 0, 2}));
  EXPECT_EQ(own.uncollected->in_box() + board.uncollected->in_box(), 24);  // every coin, once
  EXPECT_EQ(cl::lifetime_totals(std::nullopt, true), own.lifetime);
  EXPECT_EQ(cl::lifetime_totals(12, true), board.lifetime);
  EXPECT_EQ(db::open_db(true)
                .execAndGet("SELECT group_concat(code || ':' || slot_coins, ' ') FROM "
                            "(SELECT * FROM vouchers ORDER BY code)")
                .getString(),
            "E1:5 E2:3 V1:2");
}

// The last collection is the last one recorded: a collection made while the clock stood behind
// the one before it (a board without a clock chip boots behind) still ends the period.
TEST_F(CashboxLedger, TheLastCollectionIsTheLastRecordedWhateverTheClock) {
  collect("opi", T + 500);
  coins(3, T + 20);
  voucher("V1", "vend", 3, 3, std::nullopt, std::nullopt, T + 20);
  collect("opi", T + 100, 3);
  EXPECT_EQ(cl::last_collection("opi")->collected_at, T + 100);
  const cl::Box box = box_of(cl::list_devices(), "opi");
  ASSERT_TRUE(box.uncollected);
  EXPECT_EQ(box.uncollected->in_box(), 0);
  EXPECT_EQ(box.collecting_since, T + 100);
  EXPECT_EQ(cl::uncollected_totals(std::nullopt, true, cl::last_collection("opi")),
            box.uncollected);

  coins(2, T + 30);
  voucher("V2", "vend", 2, 2, std::nullopt, std::nullopt, T + 30);
  collect("opi", T + 150, 2);
  const auto rows = cl::history("opi");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].collected_at, T + 500);  // the history stays in the order of the times
  EXPECT_EQ(rows[1].expected_coins, 2);
  EXPECT_EQ(rows[1].period_from, T + 100);
  EXPECT_EQ(rows[1].variance, 0);
  EXPECT_EQ(rows[2].expected_coins, 3);
}

// The forfeited coins are those no sale took, the carried coins a sale took from the last box
// counted out; the coins of a purchase still under way are not forfeited but not bought yet.
TEST_F(CashboxLedger, ForfeitedCoinsCountTheCarriedOnesAndNotAnOpenPurchase) {
  coins(4, T);  // a purchase under way at the collection
  collect("opi", T + 10, 4);
  voucher("V1", "vend", 4, 4, std::nullopt, std::nullopt, T + 20);
  coins(4, T + 30);  // a purchase cancelled: it bought nothing
  cl::Box box = box_of(cl::list_devices(), "opi");
  ASSERT_TRUE(box.uncollected);
  EXPECT_EQ(box.uncollected->in_box(), 4);
  EXPECT_EQ(box.uncollected->forfeited(), 4);
  EXPECT_EQ(box.uncollected->under_way(), 0);

  purchase_open();
  coins(2, T + 40);
  box = box_of(cl::list_devices(), "opi");
  ASSERT_TRUE(box.uncollected);
  EXPECT_EQ(box.uncollected->in_box(), 6);
  EXPECT_EQ(box.uncollected->forfeited(), 4);
  EXPECT_EQ(box.uncollected->under_way(), 2);
  EXPECT_EQ(cl::uncollected_totals(std::nullopt, true, box.last_collection), box.uncollected);
}

TEST_F(CashboxLedger, BoxesListed) {
  auto boxes = cl::list_devices();
  ASSERT_EQ(boxes.size(), 1u);
  const cl::Box& own = boxes[0];
  EXPECT_EQ(own.device_key, "opi");
  EXPECT_EQ(own.vlan, std::nullopt);
  EXPECT_EQ(own.label, "This vendo (coin slot)");
  EXPECT_EQ(own.centralized, std::nullopt);
  EXPECT_FALSE(own.uses_grants);
  EXPECT_EQ(own.last_collection, std::nullopt);
  EXPECT_EQ(own.collecting_since, 0);

  segment(12, true);
  segment(11, false);
  boxes = cl::list_devices();
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[1].device_key, "vlan:11");
  EXPECT_EQ(boxes[1].label, "Sub-vendo 11");
  EXPECT_EQ(boxes[1].centralized, false);
  EXPECT_TRUE(boxes[1].uses_grants);
  EXPECT_EQ(boxes[2].device_key, "vlan:12");
  EXPECT_EQ(boxes[2].label, "Sub-vendo 12");
  EXPECT_EQ(boxes[2].centralized, true);
  EXPECT_FALSE(boxes[2].uses_grants);

  collect("vlan:12", T + 50);
  EXPECT_EQ(cl::list_devices()[2].collecting_since, T + 50);

  exec_sql("DROP TABLE remote_vendos");  // the segment read fails: the own slot still shows
  boxes = cl::list_devices();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].device_key, "opi");
}

TEST_F(CashboxLedger, CollectionsAndTheirHistory) {
  const auto id1 = cl::record_collection("opi", cl::Totals{40, 30, 20, 3},
                                         cl::Totals{40, 30, 20, 3}, std::nullopt, "  \t ");
  ASSERT_TRUE(id1);
  std::string long_note;
  for (int i = 0; i < 250; ++i) long_note += "\u00f1";
  const auto id2 = cl::record_collection("opi", cl::Totals{40, 30, 20, 3},
                                         cl::Totals{80, 60, 20, 6}, 0, " " + long_note, T + 2000);
  const auto id3 = cl::record_collection("opi", cl::Totals{40, 0, 0, 0}, cl::Totals{120, 90, 20, 9},
                                         45, "ok", T + 2000);
  ASSERT_TRUE(id2 && id3);

  const auto rows = cl::history();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, *id3);  // same time: the higher id is the newer
  EXPECT_EQ(rows[0].period_from, T + 2000);
  EXPECT_EQ(rows[0].variance, 5);
  EXPECT_EQ(rows[1].id, *id2);
  EXPECT_EQ(rows[1].period_from, T + 1000);  // the first one took the clock's time
  EXPECT_EQ(rows[1].variance, -40);
  EXPECT_EQ(rows[1].note, long_note.substr(0, 400));  // 200 two-byte characters
  EXPECT_EQ(rows[2].id, *id1);
  EXPECT_EQ(rows[2].collected_at, T + 1000);
  EXPECT_EQ(rows[2].period_from, 0);
  EXPECT_EQ(rows[2].expected_pesos, 50);
  EXPECT_EQ(rows[2].counted_coins, std::nullopt);
  EXPECT_EQ(rows[2].variance, std::nullopt);
  EXPECT_EQ(rows[2].note, "");
  EXPECT_EQ(db::open_db(true)
                .execAndGet("SELECT COUNT(*) FROM cashbox_ledger WHERE created_at = collected_at")
                .getInt64(),
            3);
  EXPECT_EQ(db::open_db(true)
                .execAndGet("SELECT counted_coins IS NULL FROM cashbox_ledger WHERE id = " +
                            std::to_string(*id1))
                .getInt(),
            1);

  const auto last = cl::last_collection("opi");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->id, *id3);
  EXPECT_EQ(last->odometer, (cl::Totals{120, 90, 20, 9}));
  EXPECT_EQ(cl::last_collection("vlan:12"), std::nullopt);

  for (int i = 0; i < 7; ++i) cl::record_collection("vlan:12", cl::ZERO, cl::ZERO, {}, "", T + i);
  EXPECT_EQ(cl::history().size(), 10u);
  EXPECT_EQ(cl::history("").size(), 10u);
  const auto twelve = cl::history("vlan:12", 5);
  ASSERT_EQ(twelve.size(), 5u);
  EXPECT_EQ(twelve.front().collected_at, T + 6);
  EXPECT_EQ(twelve.back().collected_at, T + 2);
  EXPECT_TRUE(cl::history("opi", 0).empty());
  EXPECT_EQ(cl::history("vlan:12", -1).size(), 7u);
}

TEST_F(CashboxLedger, InitAndFailures) {
  taluvex::testing::fresh_db();  // the table as the coin daemon's schema makes it
  LogCapture logs;
  cl::init();
  EXPECT_TRUE(logs.lines().empty());

  exec_sql("DROP TABLE cashbox_ledger");
  spdlog::set_level(spdlog::level::debug);
  EXPECT_EQ(cl::record_collection("opi", cl::ZERO, cl::ZERO), std::nullopt);
  EXPECT_TRUE(cl::history().empty());
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "last_collection(opi) failed: no such table: cashbox_ledger",
                              "record_collection(opi) failed: no such table: cashbox_ledger",
                              "collection history failed: no such table: cashbox_ledger"}));
  EXPECT_EQ(logs.levels(), (std::vector<std::string>{"DEBUG", "WARNING", "DEBUG"}));
  cl::init();
  EXPECT_TRUE(cl::record_collection("opi", cl::ZERO, cl::ZERO).has_value());
}

// A table that cannot be read leaves its figures unread, never zero, and a collection taken
// from them is refused: its odometer would make the next period count every earlier sale.
TEST_F(CashboxLedger, FiguresThatCannotBeReadAreNeitherShownAsZeroNorRecorded) {
  struct Case {
    const char* name;
    const char* key;
    const char* broken_table;
    bool lifetime_read;
    bool collections_read;
    const char* refusal;  // the warning of the refused recording
  };
  const Case cases[] = {
      {"vouchers", "opi", "vouchers", false, true,
       "record_collection(opi) failed: the lifetime totals could not be read"},
      {"grants", "vlan:11", "guest_grants", false, true,
       "record_collection(vlan:11) failed: the lifetime totals could not be read"},
      {"coin records", "opi", "coin_events", false, true,
       "record_collection(opi) failed: the lifetime totals could not be read"},
      {"ledger", "opi", "cashbox_ledger", true, false,
       "record_collection(opi) failed: the uncollected totals could not be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    taluvex::testing::fresh_db();
    segment(11, false);
    voucher("V1", "vend", 500, 500);
    grant(11, "G1", "60m|7|V|1440m", T);
    collect("opi", T + 10);
    collect("vlan:11", T + 10);
    voucher("V2", "vend", 20, 20, std::nullopt, std::nullopt, T + 20);
    exec_sql(std::string("ALTER TABLE ") + c.broken_table + " RENAME TO away");

    LogCapture logs;
    const cl::Box box = box_of(cl::list_devices(), c.key);
    EXPECT_EQ(box.lifetime.has_value(), c.lifetime_read);
    EXPECT_EQ(cl::lifetime_totals(box.vlan, box.centralized.value_or(true)).has_value(),
              c.lifetime_read);
    EXPECT_EQ(box.uncollected, std::nullopt);
    EXPECT_EQ(box.collections_read, c.collections_read);
    if (!c.collections_read) {
      EXPECT_EQ(box.last_collection, std::nullopt);
      EXPECT_THROW(cl::last_collection(c.key), cl::LedgerReadError);
    }
    EXPECT_EQ(cl::record_collection(c.key, box.uncollected, box.lifetime), std::nullopt);
    EXPECT_TRUE(logs.contains(c.refusal));

    exec_sql(std::string("ALTER TABLE away RENAME TO ") + c.broken_table);
    EXPECT_EQ(cl::history(c.key).size(), 1u) << "a refused collection was stored";
  }
}
