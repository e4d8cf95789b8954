// The pending LAN change over a real state database with a pinned clock: the four rows, the
// deadline rules at and past the deadline, malformed records, and database failures.
#include "common/lan/lan_guard.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "common/base/log.hpp"
#include "support.hpp"

namespace guard = taluvex::lan_guard;
namespace db = taluvex::db;
namespace clk = taluvex::clock;
using taluvex::testing::LogCapture;

namespace {

// The pinned clock starts here. The deadline text 1779054549 written out in the create test is
// this value plus the 300 second window, so the two must change together.
constexpr std::int64_t T = 1779054249;

// The defaulted equality takes in updated_at, so comparing two snapshots also shows a row
// rewritten with the same value at another time.
struct Row {
  std::string value;
  std::int64_t updated_at;
  bool operator==(const Row&) const = default;
};

// Reads the config table directly, not through the guard, to show what is really stored. The
// prefix match also picks up an unexpected fifth row, which would then fail a whole-map
// comparison.
std::map<std::string, Row> pending_rows() {
  std::map<std::string, Row> rows;
  SQLite::Database conn = db::open_db(true);
  SQLite::Statement q(conn,
                      "SELECT key, value, updated_at FROM config WHERE key LIKE 'pending_lan_%'");
  while (q.executeStep()) {
    rows[q.getColumn(0).getString()] = {q.getColumn(1).getString(), q.getColumn(2).getInt64()};
  }
  return rows;
}

// Old rows are deleted first, so a key absent from the map is truly missing from the table and
// nothing leaks in from the case before.
void put_rows(const std::map<std::string, std::string>& rows) {
  taluvex::testing::exec_sql("DELETE FROM config WHERE key LIKE 'pending_lan_%'");
  for (const auto& [key, value] : rows) taluvex::testing::put_config(key, value);
}

// Flattens a change into one comparable tuple. Expected tuples must keep this order: old, new,
// deadline, seconds left, expired, kind.
auto fields(const guard::PendingLanChange& p) {
  return std::make_tuple(p.old_value, p.new_value, p.deadline, p.seconds_remaining, p.expired,
                         p.kind);
}

class LanGuard : public taluvex::testing::StateDbTest {
 protected:
  LanGuard() : StateDbTest(T) {}
};

}  // namespace

TEST_F(LanGuard, NothingPendingIsQuiet) {
  LogCapture logs;
  EXPECT_FALSE(guard::get_active());
  // Clearing with no rows present is allowed, repeatedly, and logs nothing.
  guard::clear();
  guard::clear();
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(LanGuard, CreateWritesFourRowsAndTheDeadlineRulesHold) {
  LogCapture logs;
  EXPECT_EQ(guard::create("10.0.10.0/24", "192.168.50.0/24"), T + 300);
  EXPECT_EQ(logs.lines(),
            std::vector<std::string>{"lan_guard.create[subnet]: 10.0.10.0/24 -> 192.168.50.0/24, "
                                     "confirm by 1779054549"});
  // Values are stored as text, the deadline in decimal, and the four rows share the time of the
  // change.
  EXPECT_EQ(pending_rows(), (std::map<std::string, Row>{
                                {"pending_lan_old_subnet", {"10.0.10.0/24", T}},
                                {"pending_lan_new_subnet", {"192.168.50.0/24", T}},
                                {"pending_lan_deadline_unix", {"1779054549", T}},
                                {"pending_lan_kind", {"subnet", T}},
                            }));
  EXPECT_EQ(fields(*guard::get_active()),
            std::make_tuple("10.0.10.0/24", "192.168.50.0/24", T + 300, 300, false, "subnet"));

  clk::advance(300);  // at the deadline: nothing left, not yet expired
  EXPECT_EQ(fields(*guard::get_active()),
            std::make_tuple("10.0.10.0/24", "192.168.50.0/24", T + 300, 0, false, "subnet"));
  // One second past the deadline the change is expired, and the seconds left stay at 0 instead of
  // going to -1.
  clk::advance(1);
  EXPECT_EQ(fields(*guard::get_active()),
            std::make_tuple("10.0.10.0/24", "192.168.50.0/24", T + 300, 0, true, "subnet"));

  // A new change replaces the pending one whole.
  EXPECT_EQ(guard::create("eth1", "eth0.10", guard::DEFAULT_CONFIRM_WINDOW_S, guard::KIND_IFACE),
            T + 601);
  // The clock now stands at T + 301, so the 300 second window ends at T + 601.
  EXPECT_EQ(fields(*guard::get_active()),
            std::make_tuple("eth1", "eth0.10", T + 601, 300, false, "iface"));

  // A zero window puts the deadline at the present second: nothing is left, yet it is not expired.
  // Leaving out the kind gives subnet again, replacing the iface stored before.
  EXPECT_EQ(guard::create("a", "b", 0), T + 301);
  EXPECT_EQ(fields(*guard::get_active()), std::make_tuple("a", "b", T + 301, 0, false, "subnet"));
  // The deadline is T + 300, one second behind the clock, so the change is expired from the start.
  guard::create("a", "b", -1);
  EXPECT_TRUE(guard::get_active()->expired);
  // Windows at the ends of the range saturate instead of wrapping around.
  constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(guard::create("a", "b", MAX), MAX);
  // A deadline that far ahead is past any confirm window: stale, as after a clock set back.
  EXPECT_EQ(fields(*guard::get_active()), std::make_tuple("a", "b", MAX, 0, true, "subnet"));
  // Adding a positive clock to the minimum cannot overflow, so this end gives the exact sum, a
  // deadline far in the past.
  EXPECT_EQ(guard::create("a", "b", MIN), T + 301 + MIN);
  EXPECT_TRUE(guard::get_active()->expired);

  guard::clear();
  EXPECT_FALSE(guard::get_active());
  EXPECT_TRUE(pending_rows().empty());
}

// The wall clock set back after a change: its deadline lies further ahead than the confirm
// window. Within the clock's step tolerance that is the same clock; past it the deadline is
// stale and the change reads as expired (the session daemon reverts it), not as a day left.
TEST_F(LanGuard, ADeadlineBeyondTheConfirmWindowIsStale) {
  // While the step is tolerated, the time left is the window plus the step back; one second beyond
  // the tolerance it drops to 0.
  const struct {
    std::int64_t set_back;
    std::int64_t left;
    bool expired;
  } cases[] = {
      {0, 300, false},
      {clk::STEP_TOLERANCE_S, 300 + clk::STEP_TOLERANCE_S, false},
      {clk::STEP_TOLERANCE_S + 1, 0, true},
      {86400, 0, true},
  };
  for (const auto& c : cases) {
    // Each case pins the clock afresh, since the one before left it set back.
    clk::pin(static_cast<double>(T));
    const std::int64_t deadline = guard::create("10.0.10.0/24", "192.168.50.0/24");
    clk::pin(static_cast<double>(T - c.set_back));
    // Capture starts after create, whose own log line would otherwise be in the comparison.
    LogCapture logs;
    const auto pending = guard::get_active();
    EXPECT_EQ(pending->seconds_remaining, c.left) << c.set_back;
    EXPECT_EQ(pending->expired, c.expired) << c.set_back;
    EXPECT_EQ(pending->deadline, deadline) << c.set_back;
    // For a day set back the distance is 300 + 86400 = 86700 seconds. The text is built for every
    // case but expected only for the expired ones.
    const std::vector<std::string> warned = {
        "lan_guard.get_active: deadline " + std::to_string(deadline) + " lies " +
        std::to_string(300 + c.set_back) +
        "s ahead, past the confirm window (the clock was set back); treating as expired"};
    EXPECT_EQ(logs.lines(), c.expired ? warned : std::vector<std::string>{}) << c.set_back;
  }
}

TEST_F(LanGuard, IncompleteOrMalformedRecordsReadAsNothingPending) {
  // The clock stays at T, so every readable record has 60 seconds left.
  const std::string deadline = std::to_string(T + 60);
  const struct {
    const char* name;
    std::map<std::string, std::string> rows;
    std::optional<std::string> kind;  // absent: nothing pending
    // An absent or empty field reads quietly as nothing pending; only deadline text that does not
    // parse is warned about.
    std::vector<std::string> warnings;
  } cases[] = {
      {"no kind row",
       {{guard::KEY_OLD, "o"}, {guard::KEY_NEW, "n"}, {guard::KEY_DEADLINE, deadline}},
       "subnet",
       {}},
      {"empty kind",
       {{guard::KEY_OLD, "o"},
        {guard::KEY_NEW, "n"},
        {guard::KEY_DEADLINE, deadline},
        {guard::KEY_KIND, ""}},
       "subnet",
       {}},
      {"deadline with blanks and a sign",
       {{guard::KEY_OLD, "o"}, {guard::KEY_NEW, "n"}, {guard::KEY_DEADLINE, " +" + deadline + " "}},
       "subnet",
       {}},
      {"empty old",
       {{guard::KEY_OLD, ""}, {guard::KEY_NEW, "n"}, {guard::KEY_DEADLINE, deadline}},
       std::nullopt,
       {}},
      {"missing new", {{guard::KEY_OLD, "o"}, {guard::KEY_DEADLINE, deadline}}, std::nullopt, {}},
      {"missing deadline", {{guard::KEY_OLD, "o"}, {guard::KEY_NEW, "n"}}, std::nullopt, {}},
      {"word for a deadline",
       {{guard::KEY_OLD, "o"}, {guard::KEY_NEW, "n"}, {guard::KEY_DEADLINE, "soon"}},
       std::nullopt,
       {"lan_guard.get_active: bad deadline 'soon'; treating as none"}},
      {"fractional deadline",
       {{guard::KEY_OLD, "o"}, {guard::KEY_NEW, "n"}, {guard::KEY_DEADLINE, "12.5"}},
       std::nullopt,
       {"lan_guard.get_active: bad deadline '12.5'; treating as none"}},
  };
  for (const auto& c : cases) {
    put_rows(c.rows);
    LogCapture logs;
    const auto pending = guard::get_active();
    EXPECT_EQ(pending.has_value(), c.kind.has_value()) << c.name;
    // A mismatch is already reported above without ending the test, so both sides are checked
    // before they are dereferenced.
    if (pending && c.kind) {
      EXPECT_EQ(pending->kind, *c.kind) << c.name;
      EXPECT_EQ(pending->seconds_remaining, 60) << c.name;
    }
    EXPECT_EQ(logs.lines(), c.warnings) << c.name;
  }
}

TEST_F(LanGuard, TheFourRowsAreWrittenTogetherOrNotAtAll) {
  guard::create("10.0.10.0/24", "192.168.50.0/24");
  const auto before = pending_rows();
  // The kind row is written last; refusing it must take the three before it back as well.
  SQLite::Database conn = db::open_db(false);
  // Both events are refused, so the test does not depend on whether create replaces the row by
  // insert or by update. RAISE(ABORT) undoes just the failing statement, so the three earlier
  // writes go back only if create rolls back its transaction.
  for (const char* event : {"INSERT", "UPDATE"}) {
    conn.exec(std::string("CREATE TRIGGER refuse_iface_") + event + " BEFORE " + event +
              " ON config WHEN NEW.key = 'pending_lan_kind' AND NEW.value = 'iface' "
              "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  // With the clock moved, a row that slipped through would differ in updated_at too.
  clk::advance(5);
  EXPECT_THROW(guard::create("eth1", "eth0.10", 300, guard::KIND_IFACE), SQLite::Exception);
  EXPECT_EQ(pending_rows(), before);
}

TEST_F(LanGuard, DatabaseFailuresAreLoggedOrThrown) {
  // With the file gone the read cannot open the database; get_active logs that and reports nothing
  // pending instead of throwing.
  std::filesystem::remove(db::DB_PATH);
  LogCapture logs;
  EXPECT_FALSE(guard::get_active());
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_TRUE(logs.lines()[0].starts_with("lan_guard.get_active: db read failed: "))
      << logs.lines()[0];

  logs.clear();
  guard::clear();  // opening read-write creates an empty file without a config table
  EXPECT_EQ(logs.lines(),
            std::vector<std::string>{"lan_guard.clear: db delete failed: no such table: config"});
  EXPECT_EQ(logs.levels(), std::vector<std::string>{"WARNING"});

  logs.clear();
  // Relies on the empty file left by clear above. Unlike the other two calls, create passes the
  // failure to its caller, and it logs no confirm-by line for a change that was not recorded.
  EXPECT_THROW(guard::create("10.0.10.0/24", "192.168.50.0/24"), SQLite::Exception);
  EXPECT_TRUE(logs.lines().empty());
}
