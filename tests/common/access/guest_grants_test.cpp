// The grant and profile store on a real state database: creation from a board's comment, the
// lifecycle with its refusals and races, router-id updates and deletes, and profiles.
#include "common/access/guest_grants.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <latch>
#include <thread>
#include <tuple>

#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "support.hpp"

namespace gg = taluvex::guest_grants;
namespace clk = taluvex::clock;
namespace db = taluvex::db;
using taluvex::testing::count_rows;
using taluvex::testing::exec_sql;
using taluvex::testing::LogCapture;

namespace {

// Exercises the grant and profile store through its public functions and compares what they return
// with the rows read back through stored(), the lookups or a row count. States such as expired,
// used up or held by another device are written with raw SQL after create_grant, since the
// refusals under test depend on them. The clock starts at NOW and moves by clk::advance, so
// timestamps are compared exactly and an untouched updated_at proves that nothing was written.
// Tests count on empty tables at their start: the first grant gets id 1 and router id "*1".
constexpr std::int64_t NOW = 1'700'000'000;

// The next row of the table gets id seq + 1.
void set_sequence(const std::string& table, std::int64_t seq) {
  // sqlite_sequence has no unique key on name and holds no row for a table until its first insert,
  // so delete and insert cover both cases. SQLite still goes past the largest id present, so the
  // sequence can be raised but not effectively lowered while higher rows exist.
  exec_sql("DELETE FROM sqlite_sequence WHERE name = '" + table + "'");
  exec_sql("INSERT INTO sqlite_sequence(name, seq) VALUES ('" + table + "', " +
           std::to_string(seq) + ")");
}

// A missing grant is recorded as a failure but not thrown: the empty Grant handed back lets the
// caller's own comparisons run and report, instead of reading an empty optional.
gg::Grant stored(std::int64_t vlan, const std::string& name) {
  auto g = gg::get_grant_by_name(vlan, name);
  EXPECT_TRUE(g.has_value()) << name;
  return g.value_or(gg::Grant{});
}

class GuestGrants : public taluvex::testing::StateDbTest {
 protected:
  GuestGrants() : StateDbTest(NOW) {}
};

}  // namespace

// Coins come from the second field and validity from the fourth; the leading "60m" affects
// neither. With base 1000, "1440m" gives 1000 + 1440 * 60 = 87400, and "12mm" gives 1000 + 720 =
// 1720. A zero, negative, malformed or absent validity means 0 minutes and no deadline, not a
// deadline at the base time. The fields fail separately: "3 0m" loses the validity but the 3 coins
// stay.
TEST(GrantComment, FieldsReadAsBoardsWriteThem) {
  struct Case {
    const char* comment;
    std::optional<std::int64_t> expires;  // base time 1000
    std::int64_t validity;
    std::int64_t coins;
  } cases[] = {
      {"60m|10|Vendo A|1440m", 87'400, 1440, 10},
      {"60m| 10 |Vendo A|  1440M  ", 87'400, 1440, 10},
      {"60m|5|Vendo A|12mm", 1720, 12, 5},
      {"60m|5|Vendo A|+30", 2800, 30, 5},
      {"60m|2|Vendo A|30m|extra|fields", 2800, 30, 2},
      {"60m|0|Vendo A|0m", std::nullopt, 0, 0},
      {"60m|-4|Vendo A|-5m", std::nullopt, 0, 0},
      {"60m|5a|Vendo A|1.5m", std::nullopt, 0, 0},
      {"60m|3|Vendo A|3 0m", std::nullopt, 0, 3},
      {"60m|3|Vendo A|m", std::nullopt, 0, 3},
      {"60m|3|Vendo A|", std::nullopt, 0, 3},
      {"60m|3|Vendo A", std::nullopt, 0, 3},
      {"||||", std::nullopt, 0, 0},
      {"10", std::nullopt, 0, 0},
      {"", std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    EXPECT_EQ(gg::expires_from_comment(c.comment, 1000), c.expires);
    EXPECT_EQ(gg::validity_minutes_from_comment(c.comment), c.validity);
    EXPECT_EQ(gg::coins_paid_from_comment(c.comment), c.coins);
  }
}

TEST(GrantComment, DeadlineBeyondSixtyFourBitsIsAnError) {
  // 153722867280912931 * 60 is 9223372036854775860, 53 above the largest 64-bit value, so the
  // multiplication is what must be caught.
  EXPECT_THROW(gg::expires_from_comment("1m|1|v|153722867280912931m", 0), gg::GrantError);
  // Here the digits alone exceed 64 bits, before any multiplication.
  EXPECT_THROW(gg::expires_from_comment("1m|1|v|99999999999999999999999m", 0), gg::GrantError);
  // One minute less multiplies to 9223372036854775800, which fits with 7 to spare; adding NOW
  // overflows, while base 0 in the next check succeeds.
  EXPECT_THROW(gg::expires_from_comment("1m|1|v|153722867280912930m", NOW), gg::GrantError);
  EXPECT_EQ(gg::expires_from_comment("1m|1|v|153722867280912930m", 0), 9'223'372'036'854'775'800);
}

TEST_F(GuestGrants, CreatedGrantIsTheStoredRowWithDeadlineFromTheSale) {
  const auto g = gg::create_grant(11, "AbC123", "pw", "default", "hs1", 3600, "60m|5|Vendo|60m");
  EXPECT_EQ(g, stored(11, "AbC123"));
  EXPECT_EQ(g.ros_id, "*1");
  EXPECT_EQ(g.status, "idle");
  EXPECT_EQ(g.mac, "");
  EXPECT_EQ(g.used_s, 0);
  EXPECT_EQ(g.limit_uptime_s, 3600);
  // This 3600 is the comment's 60 minutes in seconds; it only happens to equal the limit_uptime_s
  // argument, which sets no deadline.
  EXPECT_EQ(g.expires_at, NOW + 3600);
  EXPECT_EQ(g.created_at, NOW);
  EXPECT_EQ(g.updated_at, NOW);
  EXPECT_FALSE(g.last_seen_at.has_value());

  // Without a comment the deadline is null, which the rest of the store reads as no deadline at
  // all.
  const auto plain = gg::create_grant(11, "NODEADLINE");
  EXPECT_EQ(plain, stored(11, "NODEADLINE"));
  EXPECT_FALSE(plain.expires_at.has_value());
}

// The router id is "*" plus the row id in hex without padding: after id 9 comes 10, "*A", and
// after 4095 comes 4096, "*1000". The cases must stay in ascending order, because SQLite never
// hands out an id below one already in the table.
TEST_F(GuestGrants, RouterIdsAreUpperCaseHexOfTheRowId) {
  struct Case {
    std::int64_t previous_id;
    const char* ros_id;
  } cases[] = {{9, "*A"}, {25, "*1A"}, {254, "*FF"}, {4095, "*1000"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ros_id);
    set_sequence("guest_grants", c.previous_id);
    const auto g = gg::create_grant(11, c.ros_id);
    EXPECT_EQ(g.id, c.previous_id + 1);
    EXPECT_EQ(g.ros_id, c.ros_id);
    EXPECT_EQ(stored(11, c.ros_id).ros_id, c.ros_id);
    // Profiles number their rows in a sequence of their own, so it has to be set separately to
    // expect the same router id.
    set_sequence("rosapi_profiles", c.previous_id);
    EXPECT_EQ(gg::get_or_create_profile(11, c.ros_id).ros_id, c.ros_id);
  }
}

// Uniqueness covers the pair of VLAN and exact name, so "code1" and "CODE1" may live side by side.
// Router ids come from the row id of the one shared table and therefore differ across VLANs too.
TEST_F(GuestGrants, DuplicateNameIsRefusedOnlyWithinOneVlan) {
  const auto first = gg::create_grant(11, "CODE1", "one");
  // A try block rather than EXPECT_THROW, since the exception's contents are checked: both name()
  // and what() must carry the bare name.
  try {
    gg::create_grant(11, "CODE1", "two");
    FAIL() << "no GrantExists";
  } catch (const gg::GrantExists& e) {
    EXPECT_EQ(e.name(), "CODE1");
    EXPECT_STREQ(e.what(), "CODE1");
  }
  // The refused call passed another password; the first row must not have taken it over.
  EXPECT_EQ(stored(11, "CODE1"), first);
  const auto other_vlan = gg::create_grant(12, "CODE1");
  const auto other_case = gg::create_grant(11, "code1");
  EXPECT_NE(other_vlan.ros_id, first.ros_id);
  EXPECT_NE(other_case.ros_id, first.ros_id);
  EXPECT_EQ(count_rows("guest_grants"), 3);
}

// A failure whose text happens to say "unique" is not a duplicate: only SQLite's own
// constraint code makes GrantExists, and the library's text is kept.
TEST_F(GuestGrants, OtherInsertFailuresKeepTheLibraryMessage) {
  // RAISE(ABORT) in a trigger fails with the same primary constraint code as a duplicate and
  // differs only in the extended code, so a check of the primary code alone would report
  // GrantExists here.
  exec_sql(
      "CREATE TRIGGER refuse_grants BEFORE INSERT ON guest_grants BEGIN "
      "SELECT RAISE(ABORT, 'not unique enough'); END");
  exec_sql(
      "CREATE TRIGGER refuse_profiles BEFORE INSERT ON rosapi_profiles BEGIN "
      "SELECT RAISE(ABORT, 'not unique enough'); END");
  for (const auto& attempt : {std::function<void()>([] { gg::create_grant(11, "X"); }),
                              std::function<void()>([] { gg::get_or_create_profile(11, "X"); })}) {
    try {
      attempt();
      // GrantExists is caught first, so that a wrongly classified failure cannot slip into the
      // GrantError handler and pass.
      FAIL() << "no GrantError";
    } catch (const gg::GrantExists&) {
      FAIL() << "taken for a duplicate";
    } catch (const gg::GrantError& e) {
      EXPECT_STREQ(e.what(), "not unique enough");
    }
  }
  EXPECT_EQ(count_rows("guest_grants"), 0);
  EXPECT_EQ(count_rows("rosapi_profiles"), 0);
}

// The minute count fits in 64 bits, but times 60 it does not. The error must leave no row behind,
// or a retry under the same name would meet a duplicate.
TEST_F(GuestGrants, OutOfRangeValidityCreatesNothing) {
  EXPECT_THROW(gg::create_grant(11, "HUGE", "", "", "", 0, "1m|1|v|999999999999999999m"),
               gg::GrantError);
  EXPECT_EQ(count_rows("guest_grants"), 0);
}

TEST_F(GuestGrants, InitMigratesAnOlderTableOnce) {
  // The table is rebuilt without five of the columns the store uses, with one row in it, and
  // without a profile table.
  taluvex::testing::remove_db();
  exec_sql(
      "CREATE TABLE guest_grants (id INTEGER PRIMARY KEY AUTOINCREMENT, vlan INTEGER NOT NULL, "
      "ros_id TEXT NOT NULL, name TEXT NOT NULL, password TEXT NOT NULL DEFAULT '', profile TEXT "
      "NOT NULL DEFAULT '', server TEXT NOT NULL DEFAULT '', limit_uptime_s INTEGER NOT NULL "
      "DEFAULT 0, comment TEXT NOT NULL DEFAULT '', mac TEXT NOT NULL DEFAULT '', expires_at "
      "INTEGER, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, UNIQUE (vlan, name))");
  exec_sql(
      "INSERT INTO guest_grants(vlan, ros_id, name, created_at, updated_at) "
      "VALUES (11, '*1', 'OLD', 5, 5)");
  LogCapture log;
  gg::init();
  const auto lines = log.lines();
  // The log lines are matched by index, so the order in which init adds the columns is part of the
  // expectation.
  const char* added[] = {"status", "used_s", "client_ip", "last_seen_at", "manual_pause"};
  ASSERT_EQ(lines.size(), std::size(added));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_NE(lines[i].find(std::string("guest_grants: migrated \u2014 added column ") + added[i]),
              std::string::npos)
        << lines[i];
  }
  // The existing row takes the new columns' defaults and so behaves as a grant that was never
  // used.
  const auto old = stored(11, "OLD");
  EXPECT_EQ(old.status, "idle");
  EXPECT_EQ(old.used_s, 0);
  EXPECT_EQ(old.client_ip, "");
  EXPECT_FALSE(old.last_seen_at.has_value());
  EXPECT_EQ(old.manual_pause, 0);
  // Id 2 shows that the table was altered in place: the sequence goes on from the old row.
  EXPECT_EQ(gg::create_grant(11, "NEW").id, 2);
  EXPECT_EQ(gg::get_or_create_profile(11, "default").ros_id, "*1");
  // The older table gets the index the operator's pages read and the one the session passes
  // read under the write lock, as the coin daemon's start does.
  EXPECT_EQ(db::open_db(true)
                .execAndGet("SELECT COUNT(*) FROM sqlite_master WHERE name IN "
                            "('idx_guest_grants_created', 'idx_guest_grants_status')")
                .getInt(),
            2);

  log.clear();
  // A second start finds every column present and must neither alter nor log anything.
  gg::init();
  EXPECT_TRUE(log.lines().empty());
}

// Activation trims and lower-cases the MAC before storing it. The clock moves 30 seconds first, so
// that last_seen_at and updated_at can be told from the creation time.
TEST_F(GuestGrants, ActivationBindsTheDeviceInLowerCase) {
  gg::create_grant(11, "CODE", "", "", "", 3600);
  clk::advance(30);
  const auto active = gg::activate_grant(11, "CODE", "  AA:BB:CC:DD:EE:01 ", "10.0.11.50");
  ASSERT_TRUE(active.has_value());
  // The returned grant is the row after the update; revoke_grant, by contrast, returns the row
  // before it.
  EXPECT_EQ(*active, stored(11, "CODE"));
  EXPECT_EQ(active->status, "active");
  EXPECT_EQ(active->mac, "aa:bb:cc:dd:ee:01");
  EXPECT_EQ(active->client_ip, "10.0.11.50");
  EXPECT_EQ(active->last_seen_at, NOW + 30);
  EXPECT_EQ(active->updated_at, NOW + 30);
}

// Each case fails for one reason only. The limits are inclusive: a deadline equal to the current
// time has passed, and 3600 seconds used of 3600 is used up. ELSEWHERE is refused because an
// active grant belongs to the device that holds it.
TEST_F(GuestGrants, ActivationRefusalsChangeNothing) {
  struct Case {
    const char* name;
    const char* setup;  // applied to the grant NAME on VLAN 11
    std::int64_t vlan;
  } cases[] = {
      {"UNKNOWN", "", 11},
      {"OTHERVLAN", "", 12},
      {"EXPIRED", "status = 'expired'", 11},
      {"REVOKED", "status = 'revoked'", 11},
      {"DEADLINE", "expires_at = 1700000000", 11},
      {"USEDUP", "limit_uptime_s = 3600, used_s = 3600", 11},
      {"ELSEWHERE", "status = 'active', mac = 'AA:BB:CC:DD:EE:02'", 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // UNKNOWN is never created, and an empty setup leaves the grant as made, so OTHERVLAN exists
    // on VLAN 11 but is asked for on 12.
    if (std::string(c.name) != "UNKNOWN") gg::create_grant(11, c.name);
    if (*c.setup)
      exec_sql(std::string("UPDATE guest_grants SET ") + c.setup + " WHERE name = '" + c.name +
               "'");
    // The snapshot spans all grants with all their compared fields, so a refusal that touched
    // updated_at or a neighbouring row would show. Refusals are ordinary answers and log nothing.
    const auto before = gg::list_all_grants();
    LogCapture log;
    EXPECT_FALSE(gg::activate_grant(c.vlan, c.name, "aa:bb:cc:dd:ee:01").has_value());
    EXPECT_EQ(gg::list_all_grants(), before);
    EXPECT_TRUE(log.lines().empty());
  }
}

// The near side of each refusal: a limit of 0 means no cap however much was used, one second
// before the deadline or the cap is enough, and the holder is recognised whatever the case of its
// stored MAC. A paused grant is not tied to its device, so AUTOPAUSE moves from MAC 03 to 01.
// Entering the code also lifts the customer's own pause, hence manual_pause 0 in every case.
TEST_F(GuestGrants, ActivationAcceptsWhatIsNotRefused) {
  struct Case {
    const char* name;
    const char* setup;
  } cases[] = {
      {"NOCAP", "limit_uptime_s = 0, used_s = 999999"},
      {"SAMEDEVICE", "status = 'active', mac = 'AA:BB:CC:DD:EE:01', client_ip = '10.0.11.9'"},
      {"MANUALPAUSE", "status = 'paused', manual_pause = 1, mac = 'aa:bb:cc:dd:ee:01'"},
      {"AUTOPAUSE", "status = 'paused', manual_pause = 0, mac = 'aa:bb:cc:dd:ee:03'"},
      {"DEADLINELATER", "expires_at = 1700000001, limit_uptime_s = 60, used_s = 59"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gg::create_grant(11, c.name);
    exec_sql(std::string("UPDATE guest_grants SET ") + c.setup + " WHERE name = '" + c.name + "'");
    const auto active = gg::activate_grant(11, c.name, "aa:bb:cc:dd:ee:01", "10.0.11.20");
    ASSERT_TRUE(active.has_value());
    EXPECT_EQ(*active, stored(11, c.name));
    EXPECT_EQ(active->status, "active");
    EXPECT_EQ(active->manual_pause, 0);
    EXPECT_EQ(active->mac, "aa:bb:cc:dd:ee:01");
    EXPECT_EQ(active->client_ip, "10.0.11.20");
  }
}

// Checking that a grant is free and binding it must be one atomic step. If two calls could both
// read "idle" before either wrote, both devices would be let in on one code.
TEST_F(GuestGrants, TwoDevicesEnteringOneCodeAtOnceGiveOneWinner) {
  for (int round = 0; round < 20; ++round) {
    const std::string code = "RACE" + std::to_string(round);
    gg::create_grant(11, code);
    const std::string macs[] = {"aa:bb:cc:dd:ee:01", "aa:bb:cc:dd:ee:02"};
    std::optional<gg::Grant> results[2];
    // The latch releases both threads together to make their calls overlap; as one round may still
    // miss, the race runs 20 times, each with a new code.
    std::latch start(2);
    {
      // Each thread writes its own element of results, and the jthreads join at the end of this
      // block, so the reads below it need no lock.
      std::jthread a([&] {
        start.arrive_and_wait();
        results[0] = gg::activate_grant(11, code, macs[0]);
      });
      std::jthread b([&] {
        start.arrive_and_wait();
        results[1] = gg::activate_grant(11, code, macs[1]);
      });
    }
    // On two booleans, not equal means exactly one winner. This must be an ASSERT: with no winner
    // the next line would read an empty optional.
    ASSERT_NE(results[0].has_value(), results[1].has_value()) << code;
    const auto& winner = results[0] ? *results[0] : *results[1];
    EXPECT_EQ(stored(11, code).mac, winner.mac);
  }
}

// The MAC is folded on both sides of the comparison, since A is stored in upper case and the
// argument has mixed case and a leading blank. The result counts the grants that went from active
// to paused.
TEST_F(GuestGrants, PauseCoversEveryVlanOfTheDevice) {
  for (const auto& [vlan, name, mac] :
       {std::tuple{11, "A", "AA:BB:CC:DD:EE:01"}, std::tuple{12, "B", "aa:bb:cc:dd:ee:01"},
        std::tuple{13, "C", "aa:bb:cc:dd:ee:02"}}) {
    gg::create_grant(vlan, name);
    exec_sql(std::string("UPDATE guest_grants SET status = 'active', mac = '") + mac +
             "' WHERE name = '" + name + "'");
  }
  clk::advance(10);
  EXPECT_EQ(gg::manual_pause_grant(" AA:bb:CC:dd:EE:01"), 2);
  for (const auto& [vlan, name] : {std::pair{11, "A"}, std::pair{12, "B"}}) {
    const auto g = stored(vlan, name);
    EXPECT_EQ(g.status, "paused");
    EXPECT_EQ(g.manual_pause, 1);
    EXPECT_EQ(g.last_seen_at, NOW + 10);
    EXPECT_EQ(g.updated_at, NOW + 10);
  }
  EXPECT_EQ(stored(13, "C").status, "active");
  // Paused grants are not counted again, so repeating the call gives 0. A blank MAC also gives 0,
  // although C is still active.
  EXPECT_EQ(gg::manual_pause_grant("aa:bb:cc:dd:ee:01"), 0);
  EXPECT_EQ(gg::manual_pause_grant("   "), 0);
}

// Another session of the device starting pauses its grants as a disconnect would, so that
// the device comes back to them by MAC later.
TEST_F(GuestGrants, AnotherSessionPausesTheDevicesOtherActiveGrants) {
  for (const auto& [vlan, name, mac, status] :
       {std::tuple{11, "A", "AA:BB:CC:DD:EE:01", "active"},
        std::tuple{12, "B", "aa:bb:cc:dd:ee:01", "active"},
        std::tuple{13, "C", "aa:bb:cc:dd:ee:02", "active"},
        std::tuple{14, "D", "aa:bb:cc:dd:ee:01", "expired"}}) {
    gg::create_grant(vlan, name);
    exec_sql(std::string("UPDATE guest_grants SET status = '") + status + "', mac = '" + mac +
             "' WHERE name = '" + name + "'");
  }
  clk::advance(10);
  // The second argument is the id of the grant the device is now using. B is spared by it, C
  // belongs to another device and D is not active, which leaves A alone.
  EXPECT_EQ(gg::pause_other_grants(" AA:bb:CC:dd:EE:01", stored(12, "B").id), 1);
  const auto a = stored(11, "A");
  EXPECT_EQ(a.status, "paused");
  // manual_pause stays 0, unlike after manual_pause_grant; that is what lets find_resumable_grant
  // offer the grant again.
  EXPECT_EQ(a.manual_pause, 0);
  EXPECT_EQ(a.last_seen_at, NOW + 10);
  EXPECT_EQ(a.updated_at, NOW + 10);
  EXPECT_EQ(gg::find_resumable_grant("aa:bb:cc:dd:ee:01")->name, "A");
  EXPECT_EQ(stored(12, "B").status, "active");
  EXPECT_EQ(stored(13, "C").status, "active");
  EXPECT_EQ(stored(14, "D").status, "expired");
  // With no id given nothing is spared, so B is paused as well.
  EXPECT_EQ(gg::pause_other_grants("aa:bb:cc:dd:ee:01"), 1);
  EXPECT_EQ(stored(12, "B").status, "paused");
  EXPECT_EQ(gg::pause_other_grants(" "), 0);
}

// The newest automatic pause is chosen first and checked afterwards. If it has lapsed or is used
// up the answer is empty, without falling back to an older grant that would still do.
TEST_F(GuestGrants, ResumeLooksOnlyAtTheNewestAutomaticPause) {
  const std::string mac = "aa:bb:cc:dd:ee:01";
  // The extra text is appended to the SET list, so it has to begin with a comma. The clock stands
  // still here: all grants share one created_at, and the one created last must still count as the
  // newest.
  auto paused = [&](const char* name, const std::string& extra) {
    gg::create_grant(11, name);
    exec_sql("UPDATE guest_grants SET status = 'paused', mac = 'AA:BB:CC:DD:EE:01'" + extra +
             " WHERE name = '" + name + "'");
  };
  EXPECT_FALSE(gg::find_resumable_grant(mac).has_value());
  paused("OLDER", "");
  paused("NEWER", "");
  // A manual pause is skipped and does not block the search: MANUAL is the newest row, yet NEWER
  // is found.
  paused("MANUAL", ", manual_pause = 1");
  EXPECT_EQ(gg::find_resumable_grant(" AA:BB:CC:DD:EE:01 ")->name, "NEWER");

  // Taken before the two temporary grants, which are deleted again below, so the last comparison
  // shows that the lookups wrote nothing.
  const auto before = gg::list_all_grants();
  paused("LAPSED", ", expires_at = 1700000000");
  EXPECT_FALSE(gg::find_resumable_grant(mac).has_value());
  exec_sql("DELETE FROM guest_grants WHERE name = 'LAPSED'");
  paused("USEDUP", ", limit_uptime_s = 60, used_s = 60");
  EXPECT_FALSE(gg::find_resumable_grant(mac).has_value());
  exec_sql("DELETE FROM guest_grants WHERE name = 'USEDUP'");
  EXPECT_EQ(gg::find_resumable_grant(mac)->name, "NEWER");
  EXPECT_EQ(gg::list_all_grants(), before);
}

// A resume re-checks, in its own transaction, that the grant is still one a disconnect paused;
// the customer's Pause holds every grant of the device that a disconnect paused.
TEST_F(GuestGrants, AResumeTakesOnlyAGrantADisconnectPaused) {
  const std::string mac = "aa:bb:cc:dd:ee:01";
  struct Case {
    const char* name;
    std::string status;
    int manual_pause;
    bool resumed;
  };
  const Case cases[] = {
      {"paused by a disconnect", "paused", 0, true},
      {"paused by the customer", "paused", 1, false},
      {"active meanwhile", "active", 0, false},
      {"never used", "idle", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse the name G on one VLAN, so the previous row has to go first.
    exec_sql("DELETE FROM guest_grants");
    gg::create_grant(11, "G");
    exec_sql("UPDATE guest_grants SET status = '" + c.status +
             "', manual_pause = " + std::to_string(c.manual_pause) + ", mac = '" + mac + "'");
    auto conn = db::open_db();
    EXPECT_EQ(gg::activate_grant_in(conn, 11, "G", mac, "10.0.11.5", NOW, true).has_value(),
              c.resumed);
    EXPECT_EQ(stored(11, "G").status, c.resumed ? "active" : c.status);
  }

  exec_sql("DELETE FROM guest_grants");
  gg::create_grant(11, "AUTO");
  gg::create_grant(11, "OTHER");
  // Without a WHERE both grants get the same pause and MAC; the next statement then moves OTHER to
  // a second device.
  exec_sql("UPDATE guest_grants SET status = 'paused', mac = 'AA:BB:CC:DD:EE:01'");
  exec_sql("UPDATE guest_grants SET mac = 'aa:bb:cc:dd:ee:02' WHERE name = 'OTHER'");
  auto conn = db::open_db();
  // Holding turns an automatic pause into a manual one and returns how many grants it changed. The
  // status stays paused, but find_resumable_grant no longer offers the grant.
  EXPECT_EQ(gg::hold_paused_grants_in(conn, " AA:BB:CC:DD:EE:01", NOW), 1);
  EXPECT_EQ(stored(11, "AUTO").manual_pause, 1);
  EXPECT_EQ(stored(11, "OTHER").manual_pause, 0);
  EXPECT_FALSE(gg::find_resumable_grant(mac).has_value());
}

// The caller gets the record from before the change, still active and with its MAC and address. An
// empty result means only that no such grant exists: revoking twice succeeds both times and moves
// updated_at again. Afterwards even the device that held the grant cannot activate it.
TEST_F(GuestGrants, RevokeReturnsTheRecordBeforeAndIsFinal) {
  EXPECT_FALSE(gg::revoke_grant(11, "NONE").has_value());
  gg::create_grant(11, "CODE");
  const auto active = gg::activate_grant(11, "CODE", "aa:bb:cc:dd:ee:01", "10.0.11.7");
  clk::advance(5);
  const auto revoked = gg::revoke_grant(11, "CODE");
  ASSERT_TRUE(revoked.has_value());
  EXPECT_EQ(*revoked, *active);
  EXPECT_EQ(stored(11, "CODE").status, "revoked");
  EXPECT_EQ(stored(11, "CODE").updated_at, NOW + 5);
  clk::advance(5);
  EXPECT_TRUE(gg::revoke_grant(11, "CODE").has_value());
  EXPECT_EQ(stored(11, "CODE").updated_at, NOW + 10);
  EXPECT_FALSE(gg::activate_grant(11, "CODE", "aa:bb:cc:dd:ee:01").has_value());
}

// The list follows creation, not the alphabet. Router ids are unique across the table, but each
// call must also name the right VLAN; a known id under another VLAN reads, updates and deletes
// nothing.
TEST_F(GuestGrants, LookUpsAreExactAndScopedToTheVlan) {
  EXPECT_TRUE(gg::list_grants(11).empty());
  for (const char* name : {"C", "A", "B"}) gg::create_grant(11, name);
  const auto other = gg::create_grant(12, "Z");
  std::vector<std::string> names;
  for (const auto& g : gg::list_grants(11)) names.push_back(g.name);
  EXPECT_EQ(names, (std::vector<std::string>{"C", "A", "B"}));
  EXPECT_FALSE(gg::get_grant_by_name(11, "c").has_value());
  EXPECT_FALSE(gg::get_grant_by_name(11, "Z").has_value());
  EXPECT_EQ(gg::get_grant_by_ros_id(12, other.ros_id), other);
  EXPECT_FALSE(gg::get_grant_by_ros_id(11, other.ros_id).has_value());
  EXPECT_FALSE(gg::update_grant_by_ros_id(11, other.ros_id, {{"password", std::string("x")}}));
  EXPECT_FALSE(gg::delete_grant_by_ros_id(11, other.ros_id));
  EXPECT_EQ(gg::get_grant_by_ros_id(12, other.ros_id), other);
}

// A new comment recomputes the deadline from created_at, not from the time of the edit: 30 minutes
// gives NOW + 1800 although 100 seconds have passed. Otherwise every edit would prolong the grant.
TEST_F(GuestGrants, UpdateByRouterIdDerivesTheDeadlineFromTheCreation) {
  const auto g = gg::create_grant(11, "CODE", "", "", "", 0, "60m|5|Vendo|1440m");
  clk::advance(100);
  ASSERT_TRUE(gg::update_grant_by_ros_id(11, g.ros_id, {{"comment", std::string("1m|1|v|30m")}}));
  auto now_stored = stored(11, "CODE");
  EXPECT_EQ(now_stored.comment, "1m|1|v|30m");
  EXPECT_EQ(now_stored.expires_at, NOW + 1800);
  EXPECT_EQ(now_stored.updated_at, NOW + 100);

  // A comment without the validity field clears the deadline instead of keeping the old one.
  ASSERT_TRUE(gg::update_grant_by_ros_id(11, g.ros_id, {{"comment", std::string("1m|1|v")}}));
  EXPECT_FALSE(stored(11, "CODE").expires_at.has_value());

  // An explicit expires_at in the same call wins over the one derived from the comment.
  ASSERT_TRUE(gg::update_grant_by_ros_id(
      11, g.ros_id,
      {{"comment", std::string("1m|1|v|30m")}, {"expires_at", std::int64_t{NOW + 5}}}));
  EXPECT_EQ(stored(11, "CODE").expires_at, NOW + 5);

  // With no comment among the values the deadline is left alone. The MAC is stored as given, even
  // one this short.
  ASSERT_TRUE(gg::update_grant_by_ros_id(
      11, g.ros_id, {{"limit_uptime_s", std::int64_t{7200}}, {"mac", std::string("aa:bb")}}));
  now_stored = stored(11, "CODE");
  EXPECT_EQ(now_stored.limit_uptime_s, 7200);
  EXPECT_EQ(now_stored.mac, "aa:bb");
  EXPECT_EQ(now_stored.expires_at, NOW + 5);

  // The out-of-range deadline is refused as a whole: the comment that caused it is not stored
  // either.
  EXPECT_THROW(gg::update_grant_by_ros_id(11, g.ros_id,
                                          {{"comment", std::string("1m|1|v|999999999999999999m")}}),
               gg::GrantError);
  EXPECT_EQ(stored(11, "CODE").comment, "1m|1|v|30m");
}

// The result tells whether the router id exists on the VLAN, not whether anything was written.
// With only unknown names the known id gives true, and updated_at does not move even 50 seconds
// later.
TEST_F(GuestGrants, UpdateByRouterIdWritesOnlyTheUpdatableColumns) {
  const auto g = gg::create_grant(11, "CODE", "secret");
  clk::advance(50);
  // Names are compared as whole strings with the updatable columns, so the third entry, which
  // merely starts with one of them, matches nothing.
  const gg::NamedValues outside = {
      {"status", std::string("active")},
      {"name", std::string("OTHER")},
      {"password = 'x', status", std::string("active")},
      {"used_s", std::int64_t{99}},
  };
  EXPECT_TRUE(gg::update_grant_by_ros_id(11, g.ros_id, outside));
  EXPECT_FALSE(gg::update_grant_by_ros_id(11, "*99", outside));
  EXPECT_EQ(stored(11, "CODE"), g);

  // An updatable column with an unknown id gives false and must not insert a row.
  EXPECT_FALSE(gg::update_grant_by_ros_id(11, "*99", {{"comment", std::string("1m|1|v|30m")}}));
  EXPECT_EQ(count_rows("guest_grants"), 1);

  // Names outside the list are dropped without spoiling the rest, and of two values for one column
  // the last counts. The password equals the stored one, so only profile and updated_at are
  // expected to differ.
  gg::NamedValues mixed = outside;
  mixed.emplace_back("password", std::string("secret"));
  mixed.emplace_back("profile", std::string("first"));
  mixed.emplace_back("profile", std::string("last"));
  EXPECT_TRUE(gg::update_grant_by_ros_id(11, g.ros_id, mixed));
  auto expected = g;
  expected.profile = "last";
  expected.updated_at = NOW + 50;
  EXPECT_EQ(stored(11, "CODE"), expected);
}

// Active grants are deleted like any others, and a second delete of the same grant gives false.
TEST_F(GuestGrants, DeletesRemoveWhateverTheStatus) {
  const auto a = gg::create_grant(11, "A");
  gg::create_grant(11, "B");
  exec_sql("UPDATE guest_grants SET status = 'active'");
  EXPECT_TRUE(gg::delete_grant_by_ros_id(11, a.ros_id));
  EXPECT_FALSE(gg::delete_grant_by_ros_id(11, a.ros_id));
  EXPECT_TRUE(gg::delete_grant(11, "B"));
  EXPECT_FALSE(gg::delete_grant(11, "B"));
  EXPECT_EQ(count_rows("guest_grants"), 0);
  // The table is empty, yet ids 1 and 2 are not used again, so a router id remembered from a
  // deleted grant cannot come to mean a new one.
  EXPECT_EQ(gg::create_grant(11, "A").ros_id, "*3");
}

TEST_F(GuestGrants, DeleteInactiveKeepsOnlyGrantsInUse) {
  gg::create_grant(11, "ON");
  // The UPDATE has no WHERE and must run while ON is the only row. The loop below then adds one
  // grant for each other status, named after it, which makes 4 to delete.
  exec_sql("UPDATE guest_grants SET status = 'active'");
  EXPECT_EQ(gg::delete_inactive_grants(), 0);
  for (const char* status : {"idle", "paused", "expired", "revoked"}) {
    gg::create_grant(11, status);
    exec_sql(std::string("UPDATE guest_grants SET status = '") + status + "' WHERE name = '" +
             status + "'");
  }
  EXPECT_EQ(gg::delete_inactive_grants(), 4);
  const auto left = gg::list_grants(11);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].name, "ON");
}

// A later call returns the stored row with its first timestamps rather than refreshing it. Names
// are exact and belong to one VLAN, so "default", "Default" and the one on VLAN 12 make three
// rows.
TEST_F(GuestGrants, ProfilesAreCreatedEmptyOnFirstPrint) {
  EXPECT_TRUE(gg::list_profiles(11).empty());
  const auto p = gg::get_or_create_profile(11, "default");
  EXPECT_EQ(p, gg::get_profile_by_name(11, "default"));
  EXPECT_EQ(p.ros_id, "*1");
  EXPECT_EQ(p.rate_limit, "");
  EXPECT_EQ(p.keepalive_timeout, "");
  EXPECT_EQ(p.created_at, NOW);
  EXPECT_EQ(p.updated_at, NOW);
  clk::advance(10);
  EXPECT_EQ(gg::get_or_create_profile(11, "default"), p);
  gg::get_or_create_profile(11, "Default");
  gg::get_or_create_profile(12, "default");
  EXPECT_EQ(count_rows("rosapi_profiles"), 3);
  std::vector<std::string> names;
  for (const auto& q : gg::list_profiles(11)) names.push_back(q.name);
  EXPECT_EQ(names, (std::vector<std::string>{"default", "Default"}));
}

// As with grants, true means the profile exists on that VLAN, even when no given column may be
// changed and updated_at stays as it was.
TEST_F(GuestGrants, ProfileUpdatesTouchOnlyRateLimitAndKeepalive) {
  const auto p = gg::get_or_create_profile(11, "default");
  const auto other = gg::get_or_create_profile(12, "default");
  clk::advance(20);
  EXPECT_TRUE(gg::update_profile_by_ros_id(11, p.ros_id, {{"name", std::string("x")}}));
  EXPECT_FALSE(gg::update_profile_by_ros_id(11, "*99", {{"name", std::string("x")}}));
  EXPECT_EQ(gg::get_profile_by_ros_id(11, p.ros_id), p);

  EXPECT_TRUE(gg::update_profile_by_ros_id(11, p.ros_id, {{"rate_limit", std::string("1M/2M")}}));
  auto expected = p;
  expected.rate_limit = "1M/2M";
  expected.updated_at = NOW + 20;
  EXPECT_EQ(gg::get_profile_by_ros_id(11, p.ros_id), expected);

  // Each update writes just the columns it was given: the rate limit set before survives the new
  // keepalive.
  EXPECT_TRUE(
      gg::update_profile_by_ros_id(11, p.ros_id, {{"keepalive_timeout", std::string("2m")}}));
  EXPECT_EQ(gg::get_profile_by_ros_id(11, p.ros_id)->rate_limit, "1M/2M");
  EXPECT_EQ(gg::get_profile_by_ros_id(11, p.ros_id)->keepalive_timeout, "2m");

  EXPECT_FALSE(gg::update_profile_by_ros_id(12, "*99", {{"rate_limit", std::string("9M")}}));
  EXPECT_EQ(gg::get_profile_by_ros_id(12, other.ros_id), other);
}

// Both threads may find no profile and try to insert it. The one that comes second must return the
// first one's row instead of failing on the duplicate.
TEST_F(GuestGrants, RacingProfileCreationsShareOneRow) {
  for (int round = 0; round < 20; ++round) {
    const std::string name = "profile" + std::to_string(round);
    gg::Profile results[2];
    std::latch start(2);
    {
      std::jthread a([&] {
        start.arrive_and_wait();
        results[0] = gg::get_or_create_profile(11, name);
      });
      std::jthread b([&] {
        start.arrive_and_wait();
        results[1] = gg::get_or_create_profile(11, name);
      });
    }
    EXPECT_EQ(results[0].id, results[1].id) << name;
    EXPECT_EQ(results[0].ros_id, results[1].ros_id) << name;
    // Two untouched default profiles would also have equal ids, so this check proves that a real
    // row was returned.
    EXPECT_FALSE(results[0].ros_id.empty());
  }
  EXPECT_EQ(count_rows("rosapi_profiles"), 20);
}

// The operator's operations degrade to an empty answer with one warning; the router-API ones
// let the board see the failure.
TEST_F(GuestGrants, UnavailableDatabase) {
  // Removing the whole directory makes opening the database fail, so every call below meets the
  // failure at its first step.
  std::filesystem::remove_all(std::filesystem::path(db::DB_PATH).parent_path());
  LogCapture log;
  gg::init();
  EXPECT_EQ(log.count("guest_grants.init failed: "), 1u);
  // An empty MAC is answered before the database is opened: the log still holds only the line from
  // init.
  EXPECT_FALSE(gg::activate_grant(11, "X", "").has_value());
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_FALSE(gg::activate_grant(11, "X", "aa:bb:cc:dd:ee:01").has_value());
  EXPECT_EQ(log.count("activate_grant open_db failed: "), 1u);
  EXPECT_EQ(gg::manual_pause_grant("AA:BB:CC:DD:EE:01"), 0);
  // The warning carries the folded MAC, not the upper-case one passed in.
  EXPECT_EQ(log.count("manual_pause_grant(aa:bb:cc:dd:ee:01) failed: "), 1u);
  EXPECT_EQ(gg::pause_other_grants("AA:BB:CC:DD:EE:01"), 0);
  EXPECT_EQ(log.count("pause_other_grants(aa:bb:cc:dd:ee:01) failed: "), 1u);
  EXPECT_FALSE(gg::find_resumable_grant("aa:bb:cc:dd:ee:01").has_value());
  EXPECT_EQ(log.count("find_resumable_grant(aa:bb:cc:dd:ee:01) failed: "), 1u);
  EXPECT_FALSE(gg::revoke_grant(11, "X").has_value());
  EXPECT_EQ(log.count("revoke_grant(11,X) failed: "), 1u);
  EXPECT_FALSE(gg::delete_grant(11, "X"));
  EXPECT_EQ(log.count("delete_grant(11,X) failed: "), 1u);
  EXPECT_EQ(gg::delete_inactive_grants(), 0);
  EXPECT_EQ(log.count("delete_inactive_grants failed: "), 1u);
  // One line from init and one from each of the seven calls that reached the database.
  EXPECT_EQ(log.lines().size(), 8u);

  // These calls pass SQLite's own exception on, not a GrantError, and log nothing, so the total is
  // still 8 at the end.
  EXPECT_THROW(gg::create_grant(11, "X"), SQLite::Exception);
  EXPECT_THROW(gg::get_grant_by_name(11, "X"), SQLite::Exception);
  EXPECT_THROW(gg::list_grants(11), SQLite::Exception);
  EXPECT_THROW(gg::update_grant_by_ros_id(11, "*1", {{"password", std::string("p")}}),
               SQLite::Exception);
  EXPECT_THROW(gg::delete_grant_by_ros_id(11, "*1"), SQLite::Exception);
  EXPECT_THROW(gg::get_or_create_profile(11, "default"), SQLite::Exception);
  EXPECT_THROW(gg::update_profile_by_ros_id(11, "*1", {{"rate_limit", std::string("1M")}}),
               SQLite::Exception);
  EXPECT_EQ(log.lines().size(), 8u);
}

// Before the coin daemon has run, the database has none of the module's tables: the lifecycle
// fails softly, and init makes the store usable.
TEST_F(GuestGrants, InitMakesAnEmptyDatabaseUsable) {
  // Here the database can be opened and only the table is absent, so the warning names the
  // statement's failure and not open_db.
  taluvex::testing::remove_db();
  LogCapture log;
  EXPECT_FALSE(gg::activate_grant(11, "X", "aa:bb:cc:dd:ee:01").has_value());
  EXPECT_EQ(log.count("activate_grant(11,X) failed: no such table: guest_grants"), 1u);
  log.clear();
  gg::init();
  // Creating the tables from nothing is not a migration, so init logs no added columns.
  EXPECT_TRUE(log.lines().empty());
  gg::create_grant(11, "X");
  EXPECT_EQ(gg::activate_grant(11, "X", "aa:bb:cc:dd:ee:01")->status, "active");
  EXPECT_EQ(gg::get_or_create_profile(11, "default").id, 1);
}
