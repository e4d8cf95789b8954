// The voucher pass in process against the real nft, ip neighbour table and tc of the sandbox
// (fw filters through the stand-in): billing and refreshes of present devices, every
// transition with its line and effects, and what a failed read of the authorized set leaves.
#include "session/voucher_pass.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <thread>

#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "common/firewall/nft_fixture.hpp"
#include "session/pieces.hpp"
#include "session_support.hpp"

namespace st = taluvex::session::testing;
using taluvex::session::PassKind;
using taluvex::session::tick;
using taluvex::testing::LogCapture;

namespace {

constexpr std::int64_t NOW = st::BoxTest::NOW;
constexpr std::int64_t FAR = NOW + 86400;
constexpr std::int64_t WINDOW = 20;

std::string mac(int n) {
  char text[18];
  std::snprintf(text, sizeof text, "02:00:00:00:00:%02d", n);
  return text;
}
std::string lan_ip(int n) { return "10.0.10." + std::to_string(n); }

// Numbered clients on the primary LAN.
std::vector<st::Client> on_lan(const std::vector<int>& numbers) {
  std::vector<st::Client> out;
  for (const int n : numbers) out.push_back({lan_ip(n), mac(n), std::nullopt});
  return out;
}

// SQLite's authorizer on a connection refuses the first statement that reads the table, and
// only that one; taken off the connection when this goes.
class FirstReadRefused {
 public:
  FirstReadRefused(SQLite::Database& conn, std::string table)
      : handle_(conn.getHandle()), table_(std::move(table)) {
    sqlite3_set_authorizer(handle_, &FirstReadRefused::authorize, this);
  }
  ~FirstReadRefused() { sqlite3_set_authorizer(handle_, nullptr, nullptr); }
  FirstReadRefused(const FirstReadRefused&) = delete;
  FirstReadRefused& operator=(const FirstReadRefused&) = delete;
  bool happened() const { return refused_; }

 private:
  static int authorize(void* self, int action, const char* table, const char*, const char*,
                       const char*) {
    auto* me = static_cast<FirstReadRefused*>(self);
    if (action != SQLITE_READ || table == nullptr || me->table_ != table) return SQLITE_OK;
    // One column refused fails the whole statement.
    if (me->refused_) return SQLITE_OK;
    me->refused_ = true;
    return SQLITE_DENY;
  }

  sqlite3* handle_;
  std::string table_;
  bool refused_ = false;
};

class VoucherPass : public st::BoxTest {
 protected:
  void clients(const std::vector<int>& numbers, const std::vector<int>& near = {}) {
    connect_near(on_lan(numbers), on_lan(near));
  }
};

}  // namespace

TEST_F(VoucherPass, PresentDevicesAreBilledOnBillingPassesAndRefreshedOnEvery) {
  st::add_voucher({"PRESENT", mac(10), "active", 30, 3, FAR, lan_ip(10)});
  st::add_voucher({"SETONLY", mac(11), "active", 30, 3, FAR, lan_ip(11)});
  clients({10, 11}, {10});
  st::add_voucher({"UPPER", "  02:AA:00:00:00:0C", "active", 30, 29, FAR, lan_ip(12)});
  taluvex::nft::add_authorized_mac("02:aa:00:00:00:0c", st::CONNECTED_S);
  st::neighbour(lan_ip(12), "02:aa:00:00:00:0c", "eth1", "stale");
  st::add_voucher({"NOMAC", "", "active", 30, 3, FAR, std::nullopt});

  LogCapture logs;
  tick(PassKind::billing, WINDOW);
  EXPECT_EQ(st::voucher("PRESENT").minutes_used, 4);
  EXPECT_EQ(st::voucher("PRESENT").last_seen_at, NOW);
  EXPECT_EQ(st::voucher("UPPER").minutes_used, 30) << "the last minute is billed";
  EXPECT_EQ(st::voucher("UPPER").status, "active");
  EXPECT_EQ(st::voucher("SETONLY").minutes_used, 3);
  EXPECT_EQ(st::voucher("SETONLY").last_seen_at, std::nullopt);
  EXPECT_EQ(st::authorized(), (std::map<std::string, std::optional<std::int64_t>>{
                                  {mac(10), WINDOW}, {mac(11), st::CONNECTED_S}, {"02:aa:00:00:00:0c", WINDOW}}));
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{
                "voucher NOMAC is active but has no MAC; leaving alone",
                "tick: active_incremented=2  active→paused=0  active→expired(validity=0, "
                "usage=0)  paused→expired=0  pending→expired=0  authorized_now=3"}));

  taluvex::nft::refresh_authorized_mac(mac(10), st::CONNECTED_S);
  logs.clear();
  tick(PassKind::plain, WINDOW);
  EXPECT_EQ(st::voucher("PRESENT").minutes_used, 4);
  EXPECT_EQ(st::authorized().at(mac(10)), WINDOW);
  EXPECT_EQ(st::voucher("UPPER").status, "expired") << "used up: expired on the next pass";
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{
                "voucher NOMAC is active but has no MAC; leaving alone",
                "voucher UPPER expired: usage exhausted (30/30 min)",
                "shaping torn down for 10.0.10.12 (vlan=None)",
                "tick: active_incremented=0  active→paused=0  active→expired(validity=0, "
                "usage=1)  paused→expired=0  pending→expired=0  authorized_now=2"}));
}

TEST_F(VoucherPass, EveryTransitionWithItsLineAndEffects) {
  const struct {
    const char* code;
    int n;
    std::string status;
    std::int64_t used, expires_at;
    bool in_set, near;
  } rows[] = {
      {"VALIDITY", 21, "active", 0, NOW, true, true},
      {"USAGE", 22, "active", 30, FAR, true, true},
      {"ARPONLY", 23, "active", 5, NOW + 61, false, true},
      {"ARPONLY_LATE", 24, "active", 5, NOW + 60, false, true},
      {"SILENT", 25, "active", 5, NOW + 61, false, false},
      {"SILENT_LATE", 26, "active", 5, NOW + 60, false, false},
      {"PAUSED_LAPSED", 27, "paused", 5, NOW, false, false},
      {"PAUSED", 28, "paused", 5, NOW + 1, false, false},
      {"STALE", 29, "pending", 0, NOW - 1, false, false},
      {"SHELF", 30, "pending", 0, NOW, false, false},
  };
  std::vector<int> all, near;
  std::vector<std::string> out_of_set;
  for (const auto& r : rows) {
    st::add_voucher({r.code, mac(r.n), r.status, 30, r.used, r.expires_at, lan_ip(r.n)});
    all.push_back(r.n);
    if (r.near) near.push_back(r.n);
    if (!r.in_set) out_of_set.push_back(mac(r.n));
  }
  clients(all, near);
  taluvex::nft::apply_authorized_changes({}, out_of_set);
  LogCapture logs;
  tick(PassKind::billing, WINDOW);

  const std::map<std::string, std::string> expected_status{
      {"VALIDITY", "expired"},      {"USAGE", "expired"},  {"ARPONLY", "paused"},
      {"ARPONLY_LATE", "expired"},  {"SILENT", "paused"},  {"SILENT_LATE", "expired"},
      {"PAUSED_LAPSED", "expired"}, {"PAUSED", "paused"},  {"STALE", "expired"},
      {"SHELF", "pending"}};
  for (const auto& [code, status] : expected_status) {
    EXPECT_EQ(st::voucher(code).status, status) << code;
  }
  // The counts behind the operator's voucher tabs follow the pass's writes.
  {
    SQLite::Database conn = taluvex::db::open_db(true);
    EXPECT_EQ(conn.execAndGet("SELECT group_concat(status || '=' || n, ' ') FROM (SELECT * FROM "
                              "voucher_status_counts WHERE n <> 0 ORDER BY status)")
                  .getString(),
              "expired=6 paused=3 pending=1");
  }
  EXPECT_EQ(st::voucher("ARPONLY").last_seen_at, NOW);
  EXPECT_EQ(st::voucher("VALIDITY").last_seen_at, std::nullopt) << "expiry writes the status only";
  for (const int n : {21, 22, 23, 24, 25, 26, 27}) {
    const bool ended = n != 23 && n != 25;
    EXPECT_EQ(st::client_objects(lan_ip(n), mac(n)), ended ? st::NO_OBJECTS : st::SHAPING_ONLY)
        << n;
  }
  EXPECT_EQ(st::client_objects(lan_ip(28), mac(28)), st::SHAPING_ONLY) << "paused, in validity";
  for (const char* line : {
           "voucher VALIDITY expired: validity timeout",
           "voucher USAGE expired: usage exhausted (30/30 min)",
           "voucher ARPONLY → paused (nft expired but MAC still in ARP, 25 min preserved)",
           "voucher ARPONLY_LATE expired: no time left at refresh miss",
           "voucher SILENT → paused (silent disconnect, 25 min preserved)",
           "voucher SILENT_LATE expired: silent disconnect with no time left",
           "voucher PAUSED_LAPSED expired: validity timeout while paused",
           "voucher STALE expired: stale pending cleanup",
           "tick: active_incremented=0  active→paused=2  active→expired(validity=1, usage=3)  "
           "paused→expired=1  pending→expired=1  authorized_now=0",
       }) {
    EXPECT_EQ(logs.count(line), 1u) << line;
  }
  EXPECT_EQ(logs.count("shaping torn down for "), 5u);

  logs.clear();
  tick(PassKind::billing, WINDOW);
  EXPECT_TRUE(logs.lines().empty()) << "nothing left to change";
}

TEST_F(VoucherPass, AFailedSetReadLeavesPresentCustomersAlone) {
  st::add_voucher({"PRESENT", mac(40), "active", 30, 3, FAR, lan_ip(40)});
  st::add_voucher({"GONE", mac(41), "active", 30, 3, NOW + 61, lan_ip(41)});
  st::add_voucher({"DEADLINE", mac(42), "active", 30, 3, NOW, lan_ip(42)});
  clients({40, 41, 42}, {40, 42});
  taluvex::nft::remove_authorized_mac(mac(41));
  st::add_voucher({"PAUSED_LAPSED", mac(43), "paused", 30, 3, NOW, lan_ip(43)});
  st::add_voucher({"STALE", mac(44), "pending", 30, 0, NOW - 1, std::nullopt});
  taluvex::nft::refresh_authorized_mac(mac(40), st::CONNECTED_S);

  std::optional<taluvex::testing::nft_fixture::InterruptedSetReads> interrupted(std::in_place);
  LogCapture logs;
  tick(PassKind::billing, WINDOW);
  EXPECT_EQ(st::voucher("PRESENT").status, "active");
  EXPECT_EQ(st::voucher("PRESENT").minutes_used, 3) << "not billed";
  EXPECT_EQ(st::voucher("GONE").status, "active") << "not paused";
  EXPECT_EQ(st::voucher("DEADLINE").status, "expired");
  EXPECT_EQ(st::voucher("PAUSED_LAPSED").status, "expired");
  EXPECT_EQ(st::voucher("STALE").status, "expired");
  interrupted.reset();
  EXPECT_EQ(st::authorized().at(mac(40)), st::CONNECTED_S) << "not refreshed";
  EXPECT_FALSE(st::authorized().contains(mac(42)));
  EXPECT_EQ(logs.count("nft list failed: nfnetlink: Interrupted system call"), 1u)
      << "the pass's own read: the summary lists nothing";
  EXPECT_TRUE(logs.contains("tick: active_incremented=0  active→paused=0  "
                            "active→expired(validity=1, usage=0)  paused→expired=1  "
                            "pending→expired=1  authorized_now=0"));

  // A ruleset without the table reads as a failure too, not as an empty set.
  st::host({"nft", "flush", "ruleset"});
  logs.clear();
  tick(PassKind::billing, WINDOW);
  EXPECT_EQ(st::voucher("PRESENT").status, "active");
  EXPECT_EQ(st::voucher("GONE").status, "active");
  EXPECT_EQ(logs.count("nft list failed: "), 1u);
}

// A neighbour listing that fails is no empty table: nobody is billed, refreshed, paused or
// expired on it, and what ends by time still ends.
TEST_F(VoucherPass, AFailedNeighbourListingLeavesCustomersAlone) {
  st::add_voucher({"PRESENT", mac(60), "active", 30, 3, FAR, lan_ip(60)});
  st::add_voucher({"OUT_OF_SET", mac(61), "active", 30, 3, NOW + 61, lan_ip(61)});
  st::add_voucher({"OUT_OF_SET_LATE", mac(62), "active", 30, 3, NOW + 60, lan_ip(62)});
  st::add_voucher({"DEADLINE", mac(63), "active", 30, 3, NOW, lan_ip(63)});
  clients({60, 61, 62, 63}, {60, 61, 62, 63});
  taluvex::nft::apply_authorized_changes({}, {mac(61), mac(62)});
  st::add_voucher({"PAUSED_LAPSED", mac(64), "paused", 30, 3, NOW, lan_ip(64)});

  LogCapture logs;
  taluvex::testing::nft_fixture::without_neighbour_reads([] { tick(PassKind::billing, WINDOW); });
  EXPECT_EQ(st::voucher("PRESENT").status, "active");
  EXPECT_EQ(st::voucher("PRESENT").minutes_used, 3) << "not billed";
  EXPECT_EQ(st::authorized().at(mac(60)), st::CONNECTED_S) << "not refreshed";
  EXPECT_EQ(st::voucher("OUT_OF_SET").status, "active") << "not paused";
  EXPECT_EQ(st::voucher("OUT_OF_SET_LATE").status, "active") << "not expired";
  EXPECT_EQ(st::client_objects(lan_ip(62), mac(62)), st::SHAPING_ONLY);
  EXPECT_EQ(st::voucher("DEADLINE").status, "expired");
  EXPECT_EQ(st::client_objects(lan_ip(63), mac(63)), st::NO_OBJECTS);
  EXPECT_EQ(st::voucher("PAUSED_LAPSED").status, "expired");
  EXPECT_EQ(logs.count("neighbour table read failed: rtnetlink socket: Permission denied"), 1u);
  EXPECT_TRUE(logs.contains("tick: active_incremented=0  active→paused=0  "
                            "active→expired(validity=1, usage=0)  paused→expired=1  "
                            "pending→expired=0  authorized_now=1"));

  logs.clear();
  tick(PassKind::plain, WINDOW);
  EXPECT_EQ(st::voucher("OUT_OF_SET").status, "paused") << "the next listing that works decides";
  EXPECT_EQ(st::voucher("OUT_OF_SET_LATE").status, "expired");
}

// Decisions are carried out by updates that repeat the status and the condition they were
// made on: a row another writer changed in between keeps that writer's values, and nothing
// acts on a transition that did not take.
TEST_F(VoucherPass, ARowChangedBetweenDecisionAndWriteKeepsTheOtherWritersValues) {
  using namespace taluvex::session;
  st::add_voucher({"REVOKED", mac(50), "active", 30, 3, NOW + 3600, lan_ip(50)});
  st::add_voucher({"EXTENDED", mac(51), "active", 30, 30, NOW + 3600, lan_ip(51)});
  st::add_voucher({"RESUMED", mac(52), "paused", 30, 3, NOW - 1, lan_ip(52)});
  clients({50, 51, 52}, {51, 52});
  taluvex::nft::remove_authorized_mac(mac(50));

  SQLite::Database conn = taluvex::db::open_db(false);
  const VoucherRows rows = read_voucher_rows(conn, NOW);
  const Snapshots snapshots = take_snapshots();
  const VoucherPlan plan = plan_vouchers(rows, snapshots, NOW, PassKind::billing);
  ASSERT_EQ(plan.writes.size(), 3u);
  taluvex::testing::exec_sql(
      "UPDATE vouchers SET status='revoked' WHERE code='REVOKED';"
      "UPDATE vouchers SET minutes_total = minutes_total + 60 WHERE code='EXTENDED';"
      "UPDATE vouchers SET status='active', expires_at = expires_at + 3600 WHERE code='RESUMED'");
  LogCapture logs;
  const VoucherOutcome outcome = write_vouchers(conn, plan);
  finish_vouchers(plan, outcome, snapshots);
  EXPECT_EQ(outcome.took, (std::vector<bool>{false, false, false}));
  EXPECT_EQ(st::voucher("REVOKED").status, "revoked");
  EXPECT_EQ(st::voucher("EXTENDED").status, "active");
  EXPECT_EQ(st::voucher("EXTENDED").minutes_total, 90);
  EXPECT_EQ(st::voucher("RESUMED").status, "active");
  EXPECT_EQ(st::client_objects(lan_ip(51), mac(51)), st::ALL_OBJECTS);
  EXPECT_EQ(st::client_objects(lan_ip(52), mac(52)), st::ALL_OBJECTS);
  EXPECT_TRUE(logs.lines().empty());
}

// A customer who presses Pause while a pass is under way, after the pass has read its rows and
// the authorized set, stays off: only devices whose session is still active when the refresh
// is built are refreshed, on a pass that writes nothing as on any other. The pause comes while
// the pass reads the authorized set (held there until the pause is done).
TEST_F(VoucherPass, ACustomerWhoPausedDuringThePassIsNotPutBackOnline) {
  st::add_voucher({"PAUSING", mac(70), "active", 30, 3, FAR, lan_ip(70)});
  st::add_voucher({"STAYING", mac(71), "active", 30, 3, FAR, lan_ip(71)});
  clients({70, 71}, {70, 71});
  std::atomic<bool> reading{false};
  std::atomic<bool> paused{false};
  bool started = false;
  {
    const taluvex::nft::internal::ScopedSeams holding({.before_dumping_authorized = [&] {
      if (reading.exchange(true)) return;
      // Held until the test has paused the customer; a minute at most, so that a test that
      // failed before that does not hang here.
      st::eventually([&] { return paused.load(); }, std::chrono::seconds(60));
    }});
    std::thread pass([] { tick(PassKind::plain, WINDOW); });
    started = st::eventually([&] { return reading.load(); }, std::chrono::seconds(30));
    // What the portal's Pause does: the MAC out of the set, then the row paused.
    taluvex::nft::remove_authorized_mac(mac(70));
    taluvex::testing::exec_sql(
        "UPDATE vouchers SET status='paused', manual_pause=1 WHERE code='PAUSING'");
    paused = true;
    pass.join();
  }
  ASSERT_TRUE(started) << "the pass never read the authorized set";
  EXPECT_FALSE(st::authorized().contains(mac(70))) << "the paused customer is online again";
  EXPECT_EQ(st::authorized().at(mac(71)), WINDOW);
  EXPECT_EQ(st::voucher("PAUSING").status, "paused");
}

// A piece refused after an earlier piece expired a voucher: that expiry's device is taken out
// (set, mark, counters, classes) before the failure is raised, since no later pass reads an
// expired row again. Stale pending rows without a MAC fill the first piece past its bound; a
// trigger refuses every update after the first piece's.
TEST_F(VoucherPass, AFailedLaterPieceLeavesNoExpiryWithoutItsEffects) {
  st::add_voucher({"LAPSED", mac(80), "active", 30, 3, NOW - 1, lan_ip(80)});
  clients({80}, {80});
  for (std::size_t i = 0; i < taluvex::session::PIECE_ROWS; ++i) {
    st::add_voucher({"STALE" + std::to_string(i), "", "pending", 30, 0, NOW - 1, std::nullopt});
  }
  st::refuse_updates_after("vouchers", taluvex::session::PIECE_ROWS);

  EXPECT_THROW(tick(PassKind::billing, WINDOW), SQLite::Exception);
  EXPECT_EQ(st::voucher("LAPSED").status, "expired");
  EXPECT_EQ(st::client_objects(lan_ip(80), mac(80)), st::NO_OBJECTS);
  SQLite::Database conn = taluvex::db::open_db(true);
  EXPECT_EQ(conn.execAndGet("SELECT count(*) FROM vouchers WHERE status = 'pending'").getInt(), 1)
      << "the first piece is in";

  // Again, and what is still active cannot be read after the writes either: the pass's own
  // reading stands in for it. The expired device is taken out; the device of a voucher that
  // goes on (in the set, not near) keeps everything; the piece's failure is the one raised.
  taluvex::testing::exec_sql("UPDATE updates_of_vouchers SET n = 0");
  st::add_voucher({"LAPSED_TOO", mac(86), "active", 30, 3, NOW - 1, lan_ip(86)});
  st::add_voucher({"ENDING", mac(87), "active", 30, 3, NOW - 1, lan_ip(87)});
  st::add_voucher({"GOES_ON", mac(87), "active", 30, 3, FAR, lan_ip(87)});
  clients({86, 87}, {86});
  for (std::size_t i = 0; i + 2 < taluvex::session::PIECE_ROWS; ++i) {
    st::add_voucher({"AGAIN" + std::to_string(i), "", "pending", 30, 0, NOW - 1, std::nullopt});
  }
  LogCapture logs;
  const std::string raised = st::raised_with_table_gone("guest_grants", [] { tick(PassKind::plain, WINDOW); });
  EXPECT_NE(raised.find("refused by the test"), std::string::npos) << raised;
  EXPECT_TRUE(logs.contains("what is still active not read after the writes"));
  EXPECT_EQ(st::voucher("LAPSED_TOO").status, "expired");
  EXPECT_EQ(st::voucher("ENDING").status, "expired");
  EXPECT_EQ(st::client_objects(lan_ip(86), mac(86)), st::NO_OBJECTS);
  EXPECT_EQ(st::client_objects(lan_ip(87), mac(87)), st::ALL_OBJECTS);
}

// What is still active, read after the writes, fails once and then answers: the pass takes that
// answer, not its own reading, so that a session the device began since the reading (a new
// code on the same phone) keeps its element.
TEST_F(VoucherPass, AStillActiveReadThatFailsOnceIsAskedAgain) {
  using namespace taluvex::session;
  st::add_voucher({"LAPSING", mac(95), "active", 30, 3, NOW, lan_ip(95)});
  clients({95}, {95});
  SQLite::Database conn = taluvex::db::open_db(false);
  const VoucherRows rows = read_voucher_rows(conn, NOW);
  const Snapshots snapshots = take_snapshots();
  const VoucherPlan plan = plan_vouchers(rows, snapshots, NOW, PassKind::billing);
  st::add_voucher({"NEWCODE", mac(95), "active", 30, 0, FAR, lan_ip(95)});

  VoucherOutcome outcome;
  {
    const FirstReadRefused refused(conn, "guest_grants");
    outcome = write_vouchers(conn, plan);
    ASSERT_TRUE(refused.happened()) << "the pass never read what is still active";
  }
  EXPECT_FALSE(outcome.still_unread);
  ASSERT_TRUE(outcome.still);
  EXPECT_TRUE(outcome.still->macs.contains(mac(95)));
  finish_vouchers(plan, outcome, snapshots);
  EXPECT_EQ(st::voucher("LAPSING").status, "expired");
  EXPECT_TRUE(st::authorized().contains(mac(95)));
  EXPECT_EQ(st::client_objects(lan_ip(95), mac(95)), st::ALL_OBJECTS);
}

// An expiry leaves an address another active session holds: the same device's second voucher
// (a reconnect with a new code), and a device the address was given to since the expiring
// row stored it. Both keep their element, mark, counters and live classes.
TEST_F(VoucherPass, AnExpiryLeavesAnAddressAnotherActiveSessionHolds) {
  st::add_voucher({"FIRST", mac(90), "active", 30, 3, NOW - 1, lan_ip(90)});
  st::add_voucher({"SECOND", mac(90), "active", 30, 3, FAR, lan_ip(90)});
  st::add_voucher({"OLD", mac(91), "active", 30, 3, NOW - 1, lan_ip(92)});
  st::add_voucher({"NEW", mac(92), "active", 30, 3, FAR, lan_ip(92)});
  clients({90, 92}, {90, 92});

  tick(PassKind::billing, WINDOW);
  EXPECT_EQ(st::voucher("FIRST").status, "expired");
  EXPECT_EQ(st::voucher("OLD").status, "expired");
  EXPECT_EQ(st::voucher("SECOND").minutes_used, 4);
  EXPECT_EQ(st::voucher("NEW").minutes_used, 4);
  EXPECT_EQ(st::client_objects(lan_ip(90), mac(90)), st::ALL_OBJECTS);
  EXPECT_EQ(st::client_objects(lan_ip(92), mac(92)), st::ALL_OBJECTS);
}
