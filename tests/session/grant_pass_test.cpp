// The grant pass in process against the real nft, neighbour table and tc of the sandbox: a
// segment customer billed by the second to past its allowance and expired on the next pass,
// every other case with its line and effects, and failed reads of the authorized set and of
// the neighbour table.
#include "session/grant_pass.hpp"

#include <gtest/gtest.h>

#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "common/base/text.hpp"
#include "common/firewall/nft_fixture.hpp"
#include "common/firewall/tc/internal.hpp"
#include "session/pieces.hpp"
#include "session_support.hpp"

namespace wall = taluvex::clock;
namespace st = taluvex::session::testing;
using taluvex::session::tick_grants;
using taluvex::testing::LogCapture;

namespace {

constexpr std::int64_t NOW = st::BoxTest::NOW;
constexpr std::int64_t ELAPSED = 5;
constexpr std::int64_t WINDOW = 10;

std::string mac(int n) { return "02:00:00:00:12:" + std::to_string(n); }
std::string ip(int n) { return "10.0.12." + std::to_string(n); }

// Numbered clients on segment 12.
std::vector<st::Client> on_segment(const std::vector<int>& numbers) {
  std::vector<st::Client> out;
  for (const int n : numbers) out.push_back({ip(n), mac(n), 12});
  return out;
}

class GrantPass : public st::BoxTest {
 protected:
  void clients(const std::vector<int>& numbers, const std::vector<int>& near = {}) {
    connect_near(on_segment(numbers), on_segment(near));
  }
};

}  // namespace

TEST_F(GrantPass, BilledPastItsAllowanceThenExpired) {
  st::add_grant({"G597", "02:00:00:00:12:57", 12, "active", 600, 597, std::nullopt, ip(57)});
  clients({57}, {57});
  LogCapture logs;
  tick_grants({.elapsed_s = ELAPSED, .window_s = WINDOW});
  const st::StoredGrant billed = st::grant("G597");
  EXPECT_EQ(billed.status, "active");
  EXPECT_EQ(billed.used_s, 602);
  EXPECT_EQ(billed.last_seen_at, NOW);
  EXPECT_EQ(billed.updated_at, NOW);
  EXPECT_EQ(st::authorized().at(mac(57)), WINDOW);
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{"grant tick: billed=1  →paused=0  →expired=0"}));

  logs.clear();
  wall::advance(5);
  // This kernel has no fw classifier: that the upload filter's deletion was asked is what shows.
  bool fw_filter_deleted = false;
  {
    const taluvex::tc::internal::ScopedSeams watching(
        {.before_deleting_objects = [&](const auto& deletions) {
          for (const taluvex::tc::internal::Deletion& d : deletions) {
            fw_filter_deleted |=
                d.kind == taluvex::tc::internal::Deletion::Kind::fw_filter && d.handle == 0x239;
          }
        }});
    tick_grants({.elapsed_s = ELAPSED, .window_s = WINDOW});
  }
  EXPECT_EQ(st::grant("G597").status, "expired");
  EXPECT_EQ(st::grant("G597").used_s, 602);
  EXPECT_EQ(st::client_objects(ip(57), mac(57), 12), st::NO_OBJECTS);
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{"grant G597 (vlan 12) expired: limit-uptime exhausted "
                                      "(602s/600s)",
                                      "shaping torn down for 10.0.12.57 (vlan=12)",
                                      "grant tick: billed=0  →paused=0  →expired=1"}));
  EXPECT_TRUE(fw_filter_deleted);
}

// The first pass of a run bills a present grant the time since its own last billing, the
// interval at most: the whole interval when it was never billed, nothing when its last billing
// is after now (the wall clock was set back). The passes after it bill the interval. A first
// pass that finishes an unfinished billing bills up to that billing's stamp.
TEST_F(GrantPass, TheFirstPassOfARunBillsTheTimeSinceTheLastBilling) {
  using taluvex::session::GrantCharge;
  const struct {
    int n;
    std::optional<std::int64_t> billed_at;
    std::int64_t first;
  } cases[] = {{90, std::nullopt, ELAPSED},
               {91, NOW - 2, 2},
               {92, NOW - ELAPSED, ELAPSED},
               {93, NOW - 600, ELAPSED},
               {94, NOW + 30, 0}};
  std::vector<int> numbers;
  for (const auto& c : cases) {
    const std::string name = "G" + std::to_string(c.n);
    st::add_grant({name, mac(c.n), 12, "active", 0, 100, std::nullopt, ip(c.n)});
    if (c.billed_at) {
      taluvex::testing::exec_sql("UPDATE guest_grants SET billed_at = " +
                                 std::to_string(*c.billed_at) + " WHERE name = '" + name + "'");
    }
    numbers.push_back(c.n);
  }
  clients(numbers, numbers);
  tick_grants({.elapsed_s = ELAPSED, .window_s = WINDOW, .charge = GrantCharge::since_last});
  for (const auto& c : cases)
    EXPECT_EQ(st::grant("G" + std::to_string(c.n)).used_s, 100 + c.first) << c.n;
  wall::advance(ELAPSED);
  tick_grants({.elapsed_s = ELAPSED, .window_s = WINDOW, .charge = GrantCharge::interval});
  for (const auto& c : cases) {
    EXPECT_EQ(st::grant("G" + std::to_string(c.n)).used_s, 100 + c.first + ELAPSED) << c.n;
  }

  // A run's first pass at +8 s stopped between its pieces; the next run's first, at +10 s,
  // bills the grants it did not stamp from +5 s, their last billing, to +8 s.
  taluvex::session::GRANT_BILLING.leave(NOW + 8);
  wall::advance(ELAPSED);
  tick_grants({.elapsed_s = ELAPSED, .window_s = WINDOW, .charge = GrantCharge::since_last});
  EXPECT_EQ(st::grant("G90").used_s, 100 + ELAPSED + ELAPSED + 3);
}

TEST_F(GrantPass, EveryCaseWithItsLineAndEffects) {
  st::add_grant({"VALIDITY", mac(60), 12, "active", 0, 10, NOW, ip(60)});
  st::add_grant({"GONE", mac(61), 12, "active", 600, 100, NOW + 61, ip(61)});
  st::add_grant({"GONE_LATE", mac(62), 12, "active", 600, 100, NOW + 60, ip(62)});
  st::add_grant({"NEAR_NOT_SET", mac(63), 12, "active", 0, 100, std::nullopt, ip(63)});
  st::add_grant({"SET_NOT_NEAR", mac(64), 12, "active", 600, 100, std::nullopt, ip(64)});
  st::add_grant({"NOMAC", "", 12, "active", 0, 100, std::nullopt, ""});
  st::add_grant({"IDLE_LAPSED", "", 12, "idle", 600, 0, NOW, ip(66)});
  st::add_grant({"PAUSED_LAPSED", mac(67), 12, "paused", 600, 100, NOW - 1, ip(67)});
  st::add_grant({"PAUSED", mac(68), 12, "paused", 600, 100, NOW + 1, ip(68)});
  clients({60, 61, 62, 63, 64, 66, 67, 68}, {60, 63});
  taluvex::nft::apply_authorized_changes({}, {mac(61), mac(62), mac(63), mac(67), mac(68)});

  LogCapture logs;
  tick_grants({.elapsed_s = ELAPSED, .window_s = WINDOW});
  const std::map<std::string, std::string> expected{
      {"VALIDITY", "expired"},     {"GONE", "paused"},         {"GONE_LATE", "expired"},
      {"NEAR_NOT_SET", "paused"},  {"SET_NOT_NEAR", "active"}, {"NOMAC", "active"},
      {"IDLE_LAPSED", "expired"},  {"PAUSED_LAPSED", "expired"}, {"PAUSED", "paused"}};
  for (const auto& [name, status] : expected) EXPECT_EQ(st::grant(name).status, status) << name;
  EXPECT_EQ(st::grant("GONE").last_seen_at, NOW);
  EXPECT_EQ(st::grant("SET_NOT_NEAR").used_s, 100);
  EXPECT_EQ(st::grant("SET_NOT_NEAR").updated_at, 1);
  for (const int n : {60, 62, 67}) {
    EXPECT_EQ(st::client_objects(ip(n), mac(n), 12), st::NO_OBJECTS) << n;
  }
  EXPECT_EQ(st::client_objects(ip(66), mac(66), 12), (st::ClientObjects{true, false, false, false, false}))
      << "a grant without a MAC removes none, its address's objects go";
  EXPECT_EQ(st::client_objects(ip(61), mac(61), 12), st::SHAPING_ONLY) << "a pause keeps them";
  EXPECT_EQ(st::client_objects(ip(64), mac(64), 12), st::ALL_OBJECTS);
  std::vector<std::string> lines = logs.lines();
  std::erase_if(lines, [](const std::string& l) { return l.starts_with("shaping torn down"); });
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "grant GONE (vlan 12) → paused (disconnect, 100s used)",
                       "grant GONE_LATE (vlan 12) expired: disconnect, no time left",
                       "grant IDLE_LAPSED (vlan 12) expired: validity lapsed while idle/paused",
                       "grant NEAR_NOT_SET (vlan 12) → paused (disconnect, 100s used)",
                       "grant PAUSED_LAPSED (vlan 12) expired: validity lapsed while idle/paused",
                       "grant VALIDITY (vlan 12) expired: validity timeout",
                       "grant tick: billed=0  →paused=2  →expired=4"}));
  EXPECT_EQ(logs.count("shaping torn down for "), 4u);

  logs.clear();
  tick_grants({.elapsed_s = ELAPSED, .window_s = WINDOW});
  EXPECT_TRUE(logs.lines().empty()) << "a pass that changes nothing says nothing";
}

TEST_F(GrantPass, AFailedSetReadLeavesPresentCustomersAlone) {
  st::add_grant({"PRESENT", mac(70), 12, "active", 600, 100, std::nullopt, ip(70)});
  st::add_grant({"GONE", mac(71), 12, "active", 600, 100, std::nullopt, ip(71)});
  st::add_grant({"USED_UP", mac(72), 12, "active", 600, 600, std::nullopt, ip(72)});
  clients({70, 71, 72}, {70, 72});
  taluvex::nft::remove_authorized_mac(mac(71));
  std::optional<taluvex::testing::nft_fixture::InterruptedSetReads> interrupted(std::in_place);
  LogCapture logs;
  tick_grants({.elapsed_s = ELAPSED, .window_s = WINDOW});
  EXPECT_EQ(st::grant("PRESENT").used_s, 100);
  EXPECT_EQ(st::grant("PRESENT").status, "active");
  EXPECT_EQ(st::grant("GONE").status, "active");
  EXPECT_EQ(st::grant("USED_UP").status, "expired");
  interrupted.reset();
  EXPECT_EQ(st::authorized().at(mac(70)), st::CONNECTED_S) << "not refreshed";
  EXPECT_TRUE(logs.contains("nft list failed: nfnetlink: Interrupted system call"));
  EXPECT_TRUE(logs.contains("grant tick: billed=0  →paused=0  →expired=1"));
}

TEST_F(GrantPass, AFailedNeighbourListingLeavesCustomersAlone) {
  st::add_grant({"PRESENT", mac(80), 12, "active", 600, 100, std::nullopt, ip(80)});
  st::add_grant({"OUT_OF_SET", mac(81), 12, "active", 600, 100, std::nullopt, ip(81)});
  st::add_grant({"DEADLINE", mac(82), 12, "active", 600, 100, NOW, ip(82)});
  clients({80, 81, 82}, {80, 81, 82});
  taluvex::nft::remove_authorized_mac(mac(81));
  LogCapture logs;
  taluvex::testing::nft_fixture::without_neighbour_reads([] { tick_grants({.elapsed_s = ELAPSED, .window_s = WINDOW}); });
  EXPECT_EQ(st::grant("PRESENT").used_s, 100) << "not billed";
  EXPECT_EQ(st::authorized().at(mac(80)), st::CONNECTED_S) << "not refreshed";
  EXPECT_EQ(st::grant("OUT_OF_SET").status, "active") << "not paused";
  EXPECT_EQ(st::grant("DEADLINE").status, "expired");
  EXPECT_EQ(st::client_objects(ip(82), mac(82), 12), st::NO_OBJECTS);
  EXPECT_TRUE(logs.contains("neighbour table read failed: rtnetlink socket: Permission denied"));
  EXPECT_TRUE(logs.contains("grant tick: billed=0  →paused=0  →expired=1"));
}

// A piece refused after an earlier piece expired a grant: that grant's device is taken out
// before the failure is raised, since no later pass reads an expired grant again. Lapsed idle
// grants without a MAC fill the first piece past its bound; a trigger refuses every update
// after the first piece's, whichever order the pass reads the rows in.
TEST_F(GrantPass, AFailedLaterPieceLeavesNoExpiryWithoutItsEffects) {
  st::add_grant({"LAPSED", mac(80), 12, "active", 0, 10, NOW, ip(80)});
  clients({80}, {80});
  for (std::size_t i = 0; i < taluvex::session::PIECE_ROWS; ++i) {
    st::add_grant({"IDLE" + std::to_string(i), "", 12, "idle", 600, 0, NOW - 1, ""});
  }
  st::refuse_updates_after("guest_grants", taluvex::session::PIECE_ROWS);

  EXPECT_THROW(tick_grants({.elapsed_s = ELAPSED, .window_s = WINDOW}), SQLite::Exception);
  EXPECT_EQ(st::grant("LAPSED").status, "expired");
  EXPECT_EQ(st::client_objects(ip(80), mac(80), 12), st::NO_OBJECTS);
  SQLite::Database conn = taluvex::db::open_db(true);
  EXPECT_EQ(conn.execAndGet("SELECT count(*) FROM guest_grants WHERE status = 'idle'").getInt(), 1)
      << "the first piece is in";

  // Again, and what is still active cannot be read after the writes either: the pass's own
  // reading stands in for it. The expired device is taken out; the device of a grant that goes
  // on (in the set, not near) keeps everything; the piece's failure is the one raised.
  taluvex::testing::exec_sql("UPDATE updates_of_guest_grants SET n = 0");
  st::add_grant({"LAPSED_TOO", mac(86), 12, "active", 0, 10, NOW, ip(86)});
  st::add_grant({"ENDING", mac(87), 12, "active", 0, 10, NOW, ip(87)});
  st::add_grant({"GOES_ON", mac(87), 12, "active", 600, 10, std::nullopt, ip(87)});
  clients({86, 87}, {86});
  for (std::size_t i = 0; i + 2 < taluvex::session::PIECE_ROWS; ++i) {
    st::add_grant({"AGAIN" + std::to_string(i), "", 12, "idle", 600, 0, NOW - 1, ""});
  }
  LogCapture logs;
  const std::string raised = st::raised_with_table_gone("vouchers", [] { tick_grants({.elapsed_s = ELAPSED, .window_s = WINDOW}); });
  EXPECT_NE(raised.find("refused by the test"), std::string::npos) << raised;
  EXPECT_TRUE(logs.contains("what is still active not read after the writes"));
  EXPECT_EQ(st::grant("LAPSED_TOO").status, "expired");
  EXPECT_EQ(st::grant("ENDING").status, "expired");
  EXPECT_EQ(st::client_objects(ip(86), mac(86), 12), st::NO_OBJECTS);
  EXPECT_EQ(st::client_objects(ip(87), mac(87), 12), st::ALL_OBJECTS);
}
