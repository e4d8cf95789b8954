// The coin-slot abuse throttle and its administration, on a real state database with the wall
// clock pinned.
#include "common/access/abuse.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "common/base/log.hpp"
#include "support.hpp"

namespace abuse = taluvex::abuse;
namespace clk = taluvex::clock;
using taluvex::testing::count_rows;
using taluvex::testing::LogCapture;

namespace {

// Drives the throttle through its public calls and checks each outcome from several sides: the
// returned result, the row in abuse_throttle, the rows in abuse_log and the lines sent to the
// program log. The fixture pins the clock near T0, and a test moves time itself, so locks, decay
// and retention can be probed to the second. put_row and put_log plant states that would take long
// to reach by calls, and stored reads a row back. Later tests take tables or the whole database
// away, push numbers to the int64 limits and set the clock back.
constexpr std::int64_t T0 = 1'760'000'000;
constexpr std::int64_t DAY = 86400;
const std::string MAC_KEY = "mac:aa:bb:cc:dd:ee:ff";

struct StoredRow {
  std::int64_t fail_count, last_attempt_at, locked_until_unix, consecutive_locks;
  bool operator==(const StoredRow&) const = default;
};

// Gives nullopt when the key has no row, which lets a test tell a deleted row from one whose
// numbers are zero.
std::optional<StoredRow> stored(const std::string& key) {
  auto conn = taluvex::db::open_db(true);
  SQLite::Statement q = taluvex::db::statement(conn,
                                               "SELECT fail_count, last_attempt_at, "
                                               "locked_until_unix, consecutive_locks "
                                               "FROM abuse_throttle WHERE key = ?",
                                               key);
  if (!q.executeStep()) return std::nullopt;
  return StoredRow{q.getColumn(0).getInt64(), q.getColumn(1).getInt64(), q.getColumn(2).getInt64(),
                   q.getColumn(3).getInt64()};
}

// The INSERT names no columns, so the values must match the table's columns in number and order; a
// new column in abuse_throttle breaks this helper.
void put_row(const std::string& key, const StoredRow& r) {
  taluvex::db::exec("INSERT INTO abuse_throttle VALUES (?, ?, ?, ?, ?)", key, r.fail_count,
                    r.last_attempt_at, r.locked_until_unix, r.consecutive_locks);
}

void put_log(std::int64_t ts_unix, const std::string& key) {
  taluvex::db::exec(
      "INSERT INTO abuse_log (ts_unix, key, event, actor) VALUES (?, ?, 'locked', 'system')",
      ts_unix, key);
}

// Lines carry a time stamp and the level before the message.
bool logged(const LogCapture& log, const std::string& level, const std::string& message) {
  // The two lists are read as parallel: levels[i] belongs to lines[i]. The whole message must be
  // equal, so a changed count or an added suffix such as "(reset:decay)" fails the match.
  const auto lines = log.lines();
  const auto levels = log.levels();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == message && levels[i] == level) return true;
  }
  return false;
}

// The usual settings here: ten attempts, then a base lock of 5 minutes. The first lock is
// therefore 300 seconds and the second in a streak 600.
abuse::AttemptResult attempt(const std::string& key = MAC_KEY) {
  return abuse::record_attempt(key, 10, 5);
}

// Expected times are written as whole seconds from T0 although the clock starts at T0 + 0.75, so
// rounding up instead of cutting off would show as an error of one second.
class Abuse : public taluvex::testing::StateDbTest {
 protected:
  Abuse() : StateDbTest(static_cast<double>(T0) + 0.75) {}  // fractions of a second are dropped
};

}  // namespace

TEST(ThrottleKey, PrefersTheMacInLowerCase) {
  using O = std::optional<std::string>;
  // Each case is IP, MAC and expected key. A MAC is trimmed and lowered and wins over the IP; a
  // blank one falls back to the IP. An IP that is missing, empty or "unknown" gives no key, but
  // one made of spaces is trimmed only after that test and leaves the bare prefix "ip:".
  const std::tuple<O, O, O> cases[] = {
      {"10.0.10.5", " AA:BB:CC:DD:EE:FF\t", MAC_KEY}, {"unknown", "aa:BB:cc:DD:ee:FF", MAC_KEY},
      {std::nullopt, "AA:BB:CC:DD:EE:FF", MAC_KEY},   {"10.0.10.5", "   ", "ip:10.0.10.5"},
      {" 10.0.10.5 ", std::nullopt, "ip:10.0.10.5"},  {"   ", "", "ip:"},
      {"unknown", std::nullopt, std::nullopt},        {"", "", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& [ip, mac, key] : cases) {
    EXPECT_EQ(abuse::throttle_key(ip, mac), key)
        << ip.value_or("<none>") << " / " << mac.value_or("<none>");
  }
}

// Follows one key through two locks. The first nine attempts fall at T0, T0 + 10 and so on to T0 +
// 80, so the tenth comes at T0 + 90 and locks until T0 + 390.
TEST_F(Abuse, StreakLocksLongerEachTimeAndRestartsTheCountAfterALock) {
  LogCapture log;
  for (int i = 1; i <= 9; ++i) {
    const auto r = attempt();
    EXPECT_EQ(r.fail_count, i);
    EXPECT_FALSE(r.locked);
    EXPECT_EQ(r.lock_minutes_applied, 0);
    clk::advance(10);
  }
  // Attempts that only count leave no row in abuse_log; a row appears when a lock is set.
  EXPECT_EQ(count_rows("abuse_log"), 0);

  const std::int64_t locked_at = clk::now_unix();
  const auto tenth = attempt();
  EXPECT_EQ(tenth.fail_count, 10);
  EXPECT_TRUE(tenth.locked);
  EXPECT_EQ(tenth.consecutive_locks, 1);
  EXPECT_EQ(tenth.lock_minutes_applied, 5);
  EXPECT_EQ(tenth.seconds_until_unlock, 300);
  EXPECT_EQ(tenth.locked_until_unix, locked_at + 300);
  EXPECT_TRUE(logged(log, "INFO",
                     "abuse.record_attempt mac:aa:bb:cc:dd:ee:ff: fails=10/10 locks=1 "
                     "locked=True for 5m"));
  EXPECT_TRUE(logged(
      log, "INFO", "abuse.record_attempt mac:aa:bb:cc:dd:ee:ff: fails=9/10 locks=0 locked=False"));
  const auto page = abuse::list_log();
  ASSERT_EQ(page.total, 1);
  const auto& entry = page.entries.at(0);
  EXPECT_EQ(entry.ts_unix, locked_at);
  EXPECT_EQ(entry.key, MAC_KEY);
  EXPECT_EQ(entry.event, "locked");
  EXPECT_EQ(entry.fail_count, 10);
  EXPECT_EQ(entry.locked_until_unix, locked_at + 300);
  EXPECT_EQ(entry.actor, "system");

  clk::advance(299);
  EXPECT_EQ(abuse::check_locked(MAC_KEY).seconds_remaining, 1);
  clk::advance(1);  // the lock ends at exactly this second
  EXPECT_FALSE(abuse::check_locked(MAC_KEY).locked);
  EXPECT_EQ(abuse::check_locked(MAC_KEY).seconds_remaining, 0);

  // The first attempt after a served lock starts the count again at 1 but keeps consecutive_locks,
  // which is what makes the next lock longer.
  const auto restarted = attempt();
  EXPECT_EQ(restarted.fail_count, 1);
  EXPECT_EQ(restarted.consecutive_locks, 1);
  EXPECT_FALSE(restarted.locked);
  EXPECT_TRUE(logged(log, "INFO",
                     "abuse.record_attempt mac:aa:bb:cc:dd:ee:ff: fails=1/10 locks=1 "
                     "locked=False (reset:lock_expired)"));
  // The old deadline is cleared together with the count; otherwise the next attempt would see an
  // expired lock again and restart the count once more.
  EXPECT_EQ(stored(MAC_KEY)->locked_until_unix, 0);

  abuse::AttemptResult second;
  // Starts at 2 because the attempt above was the first of this round. The tenth sets the second
  // lock: 5 minutes doubled once is 10, or 600 seconds.
  for (int i = 2; i <= 10; ++i) second = attempt();
  EXPECT_TRUE(second.locked);
  EXPECT_EQ(second.consecutive_locks, 2);
  EXPECT_EQ(second.lock_minutes_applied, 10);
  EXPECT_EQ(second.seconds_until_unlock, 600);
  EXPECT_EQ(abuse::list_log().total, 2);
}

// The length is the base doubled once for each earlier lock in the streak: 5, 10, 20 and so on.
// The seventh would be 5 * 64 = 320 minutes and is cut to the ceiling of 240, as is the eighth.
TEST_F(Abuse, LockLengthsDoubleUpToTheCeiling) {
  // With one attempt per lock every attempt locks; each waits out the lock before.
  std::vector<std::int64_t> lengths;
  for (int i = 0; i < 8; ++i) {
    const auto r = abuse::record_attempt(MAC_KEY, 1, 5, 30, 240);
    lengths.push_back(r.lock_minutes_applied);
    // Moves exactly to the end of the lock, where it no longer holds, so the next attempt starts a
    // new count of 1 and locks again. Waits of 40 minutes and more do not break the streak either.
    clk::advance(static_cast<double>(r.seconds_until_unlock));
  }
  EXPECT_EQ(lengths, (std::vector<std::int64_t>{5, 10, 20, 40, 80, 160, 240, 240}));
  EXPECT_EQ(abuse::list_log().total, 8);
}

TEST_F(Abuse, SettingsBelowTheirFloorsAreRaised) {
  struct Case {
    std::int64_t max_attempts, lock_minutes, max_lock_minutes;
    std::vector<std::int64_t> lock_lengths;
  };
  // Attempts below 1 act as 1, so every attempt locks; minutes below 1 act as 1; a ceiling
  // below the base length caps every lock at the base length.
  const Case cases[] = {
      {0, 5, 240, {5, 10}}, {-3, 5, 240, {5, 10}}, {1, 0, 240, {1, 2}}, {1, 7, 3, {7, 7}}};
  for (const Case& c : cases) {
    // A new database per case, since consecutive_locks left by the case before would make the
    // first lock longer than the base.
    taluvex::testing::fresh_db();
    std::vector<std::int64_t> lengths;
    for (int i = 0; i < 2; ++i) {
      const auto r =
          abuse::record_attempt(MAC_KEY, c.max_attempts, c.lock_minutes, 30, c.max_lock_minutes);
      // Stays 1 in both rounds: the first lock has just run out, so the count restarts while the
      // streak grows.
      EXPECT_EQ(r.fail_count, 1);
      lengths.push_back(r.lock_minutes_applied);
      clk::advance(static_cast<double>(r.seconds_until_unlock));
    }
    EXPECT_EQ(lengths, c.lock_lengths) << c.max_attempts << " attempts, " << c.lock_minutes
                                       << " min, ceiling " << c.max_lock_minutes;
  }
}

// Two keys get the same four attempts at T0, because an attempt refreshes the idle time and one
// key could not test both sides of the limit. After exactly 1800 seconds the fifth attempt still
// counts as 5; after 1801 the other key starts again at 1.
TEST_F(Abuse, IdleCounterDecaysOnlyPastTheCutOff) {
  LogCapture log;
  for (const std::string key : {"mac:at-cutoff", "mac:past-cutoff"}) {
    for (int i = 0; i < 4; ++i) attempt(key);
  }
  clk::advance(30 * 60);
  EXPECT_EQ(attempt("mac:at-cutoff").fail_count, 5);
  clk::advance(1);
  const auto decayed = attempt("mac:past-cutoff");
  EXPECT_EQ(decayed.fail_count, 1);
  EXPECT_TRUE(logged(log, "INFO",
                     "abuse.record_attempt mac:past-cutoff: fails=1/10 locks=0 locked=False "
                     "(reset:decay)"));
}

TEST_F(Abuse, AttemptsWhileLockedStillCount) {
  // Below the threshold the lock in force stays.
  const std::int64_t until = abuse::manual_lock(MAC_KEY, 60);
  // The manual lock runs to T0 + 3600. This attempt is counted and reported as locked, but
  // lock_minutes_applied is 0 because it set no lock of its own.
  const auto below = attempt();
  EXPECT_EQ(below.fail_count, 1);
  EXPECT_TRUE(below.locked);
  EXPECT_EQ(below.locked_until_unix, until);
  EXPECT_EQ(below.lock_minutes_applied, 0);
  EXPECT_EQ(below.seconds_until_unlock, 3600);

  // At the threshold a new lock from now replaces it, without a second "locked" row.
  for (int i = 0; i < 9; ++i) attempt("mac:other");
  const std::int64_t first_end = attempt("mac:other").locked_until_unix;
  clk::advance(100);
  // The first lock was set at T0 and ends at T0 + 300. The eleventh attempt comes at T0 + 100, is
  // still at or over the limit of ten, and sets the second lock of the streak: 600 seconds from
  // now, ending at T0 + 700.
  const auto again = attempt("mac:other");
  EXPECT_EQ(again.fail_count, 11);
  EXPECT_EQ(again.consecutive_locks, 2);
  EXPECT_EQ(again.locked_until_unix, clk::now_unix() + 600);
  EXPECT_NE(again.locked_until_unix, first_end);
  EXPECT_EQ(abuse::list_log().total, 2);  // the manual lock and the first automatic one
}

// A reset removes the whole row, the streak included. That is the difference from a lock that runs
// out: there the next ten attempts would lock for 10 minutes, here they lock for 5 again.
TEST_F(Abuse, ResetForgetsTheStreak) {
  for (int i = 0; i < 10; ++i) attempt();
  abuse::reset_counter(MAC_KEY);
  EXPECT_FALSE(stored(MAC_KEY));
  EXPECT_FALSE(abuse::check_locked(MAC_KEY).locked);
  abuse::AttemptResult r;
  for (int i = 0; i < 10; ++i) r = attempt();
  EXPECT_EQ(r.lock_minutes_applied, 5);
  EXPECT_EQ(r.consecutive_locks, 1);
}

TEST_F(Abuse, NoKeyNeverTouchesTheDatabase) {
  // With the directory gone, a call that tried the database would give itself away by a logged
  // failure or by creating the directory anew, and both are checked at the end.
  std::filesystem::remove_all("/var/lib/taluvex");
  LogCapture log;
  for (const std::optional<std::string>& key :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    EXPECT_FALSE(abuse::check_locked(key).locked);
    EXPECT_EQ(abuse::record_attempt(key, 1, 5).fail_count, 0);
    abuse::reset_counter(key);
  }
  EXPECT_EQ(abuse::manual_lock("", 5), 0);
  EXPECT_FALSE(abuse::admin_unlock(""));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(std::filesystem::exists("/var/lib/taluvex"));
}

// An attempt counted before its outcome: one that counts stays and is logged (with a lock it
// set) then, one that does not puts the row back, unless the row changed meanwhile, and says
// nothing of a count: a right code is no failure.
TEST_F(Abuse, APendingAttemptIsKeptOrTakenBack) {
  // Nine failures, the last a minute ago, with one lock already in the streak. The next failure is
  // the tenth and sets the second lock, which gives 10 minutes and the deadline T0 + 600 expected
  // below.
  const StoredRow nine{9, T0 - 60, 0, 1};
  const std::string line = "abuse.record_attempt " + MAC_KEY + ": ";
  // "before" is the row planted at the start and "after" the row expected at the end, nullopt
  // meaning none. "meanwhile" runs between counting and settling, in the place of another request
  // for the same key.
  struct Case {
    const char* name;
    std::optional<StoredRow> before;
    bool counts;
    std::function<void()> meanwhile;
    std::optional<StoredRow> after;
    std::int64_t lock_log_rows;
    std::vector<std::string> lines;  // the key's count lines, at INFO
  };
  // The last two cases guard the taking back. After an unlock, writing the old row back would undo
  // the operator's deletion, so there must be no row. After another attempt the count is 2, and
  // restoring the earlier state would lose that attempt, so 2 stays.
  const Case cases[] = {
      {"a first wrong guess", std::nullopt, true, [] {}, StoredRow{1, T0, 0, 0}, 0,
       {line + "fails=1/10 locks=0 locked=False"}},
      {"a first right code", std::nullopt, false, [] {}, std::nullopt, 0, {}},
      {"the tenth wrong guess locks", nine, true, [] {}, StoredRow{10, T0, T0 + 600, 2}, 1,
       {line + "fails=10/10 locks=2 locked=True for 10m"}},
      {"the tenth a right code", nine, false, [] {}, nine, 0, {}},
      {"unlocked meanwhile", nine, false, [] { abuse::admin_unlock(MAC_KEY); }, std::nullopt, 0,
       {}},
      {"counted again meanwhile", std::nullopt, false, [] { attempt(); }, StoredRow{2, T0, 0, 0},
       0, {line + "fails=2/10 locks=0 locked=False"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both tables are emptied, since the cases share one key and the rows of one would spoil the
    // counts of the next.
    taluvex::testing::exec_sql("DELETE FROM abuse_throttle; DELETE FROM abuse_log");
    if (c.before) put_row(MAC_KEY, *c.before);
    LogCapture log;
    // The count is written here at once, before the outcome is known; the returned value carries
    // what settle_attempt needs to confirm it or take it back.
    const std::optional<abuse::PendingAttempt> pending = abuse::count_attempt(MAC_KEY, 10, 5);
    ASSERT_TRUE(pending);
    c.meanwhile();
    abuse::settle_attempt(*pending, c.counts);
    EXPECT_EQ(stored(MAC_KEY), c.after);
    std::vector<std::string> counted;
    // Keeps just the count lines of this key; the unlock case also writes an abuse.admin_unlock
    // line, which is not at issue here.
    for (const std::string& each : log.lines()) {
      if (each.starts_with(line)) counted.push_back(each);
    }
    EXPECT_EQ(counted, c.lines);
    for (const std::string& each : c.lines) EXPECT_TRUE(logged(log, "INFO", each)) << each;
    auto conn = taluvex::db::open_db(true);
    // Counts "locked" rows alone because the unlock case adds an "unlocked" row. The tenth attempt
    // with a right code must give 0 here: the lock it set for the moment never reaches the log.
    EXPECT_EQ(conn.execAndGet("SELECT COUNT(*) FROM abuse_log WHERE event = 'locked'").getInt64(),
              c.lock_log_rows);
  }
  // Nothing counted, nothing to look up: a guess that cannot be written is refused.
  taluvex::testing::exec_sql("DROP TABLE abuse_throttle");
  EXPECT_FALSE(abuse::count_attempt(MAC_KEY, 10, 5));
}

TEST_F(Abuse, ManualLockKeepsTheCountAndRaisesTheStreak) {
  LogCapture log;
  // A key without a row; minutes below 1 lock for one minute.
  EXPECT_EQ(abuse::manual_lock("ip:10.0.10.9", 0), T0 + 60);
  // The new row starts with no failures, yet the manual lock already counts as the first of the
  // streak and stamps the time of the last attempt.
  EXPECT_EQ(stored("ip:10.0.10.9"), (StoredRow{0, T0, T0 + 60, 1}));
  EXPECT_TRUE(logged(log, "INFO", "abuse.manual_lock ip:10.0.10.9 for 1 min by owner"));
  const auto entry = abuse::list_log().entries.at(0);
  EXPECT_EQ(entry.event, "manual_lock");
  EXPECT_EQ(entry.fail_count, std::nullopt);
  EXPECT_EQ(entry.locked_until_unix, T0 + 60);
  EXPECT_EQ(entry.actor, "owner");

  // A shorter manual lock replaces a longer automatic one; the count stays.
  put_row(MAC_KEY, {4, T0 - 50, T0 + std::int64_t{3} * 3600, 2});
  // The planted lock had three hours left. The deadline becomes T0 + 300 all the same: a manual
  // lock replaces the old end, it does not take the later of the two. The streak goes from 2 to 3.
  EXPECT_EQ(abuse::manual_lock(MAC_KEY, 5, "tech"), T0 + 300);
  EXPECT_EQ(stored(MAC_KEY), (StoredRow{4, T0, T0 + 300, 3}));
  // Both manual locks were logged in the same second, so this also needs the later row to come
  // first on a tie.
  EXPECT_EQ(abuse::list_log().entries.at(0).actor, "tech");

  // The next automatic lock counts the manual one in its streak.
  clk::advance(300);
  abuse::AttemptResult r;
  // The manual lock has just run out, so the count of 4 restarts and ten attempts are needed. The
  // streak goes from 3 to 4, and 5 minutes doubled three times is 40.
  for (int i = 0; i < 10; ++i) r = attempt(MAC_KEY);
  EXPECT_EQ(r.consecutive_locks, 4);
  EXPECT_EQ(r.lock_minutes_applied, 40);
}

TEST_F(Abuse, UnlockDeletesTheRowAndLogsOnlyWhenThereWasOne) {
  LogCapture log;
  // Without a row there is nothing to unlock: the call returns false and leaves neither a log row
  // nor a log line.
  EXPECT_FALSE(abuse::admin_unlock(MAC_KEY));
  EXPECT_EQ(count_rows("abuse_log"), 0);
  EXPECT_FALSE(log.contains("abuse.admin_unlock"));

  for (int i = 0; i < 10; ++i) attempt();
  EXPECT_TRUE(abuse::admin_unlock(MAC_KEY));
  EXPECT_FALSE(stored(MAC_KEY));
  EXPECT_TRUE(logged(log, "INFO", "abuse.admin_unlock mac:aa:bb:cc:dd:ee:ff by owner"));
  // The automatic lock was logged in this same second; the unlock must still be listed first.
  const auto entry = abuse::list_log().entries.at(0);
  EXPECT_EQ(entry.event, "unlocked");
  EXPECT_EQ(entry.fail_count, std::nullopt);
  EXPECT_EQ(entry.locked_until_unix, std::nullopt);
  EXPECT_EQ(entry.actor, "owner");
}

// Sorts planted rows by their state at T0. "ends-now" has a deadline equal to the present second,
// which is no longer a lock, so it belongs to the counters. "served-reset" has an expired lock and
// no failures, and must show up in neither list.
TEST_F(Abuse, ListsSplitLockedRowsFromCountingOnes) {
  put_row("mac:ends-last", {10, T0 - 10, T0 + 900, 2});
  put_row("mac:ends-first", {10, T0 - 5, T0 + 60, 1});
  put_row("mac:ends-now", {3, T0 - 20, T0, 1});
  put_row("mac:counting", {2, T0 - 1, 0, 0});
  put_row("mac:served-reset", {0, T0 - 1000, T0 - 100, 1});

  const auto locked = abuse::list_locked();
  ASSERT_EQ(locked.size(), 2u);
  // The lock that ends last comes first: 900 seconds left before 60.
  EXPECT_EQ(locked[0].key, "mac:ends-last");
  EXPECT_EQ(locked[0].seconds_remaining, 900);
  EXPECT_EQ(locked[0].consecutive_locks, 2);
  EXPECT_EQ(locked[1].key, "mac:ends-first");

  const auto counting = abuse::list_active_counters();
  ASSERT_EQ(counting.size(), 2u);
  // The more recent attempt comes first: T0 - 1 before T0 - 20.
  EXPECT_EQ(counting[0].key, "mac:counting");
  EXPECT_EQ(counting[1].key, "mac:ends-now");
  EXPECT_EQ(counting[1].fail_count, 3);
  EXPECT_EQ(counting[1].consecutive_locks, 1);
}

// Row i is stamped T0 + i, so newest first means 120 down to 1. The default page holds 50 rows,
// 120 to 71; offset 100 leaves 20 to 1. The total stays 120 whichever page is asked for.
TEST_F(Abuse, LogPagesNewestFirst) {
  for (int i = 1; i <= 120; ++i) put_log(T0 + i, "mac:" + std::to_string(i));
  const auto first = abuse::list_log();
  EXPECT_EQ(first.total, 120);
  ASSERT_EQ(first.entries.size(), 50u);
  EXPECT_EQ(first.entries.front().key, "mac:120");
  EXPECT_EQ(first.entries.back().key, "mac:71");
  const auto last = abuse::list_log(50, 100);
  EXPECT_EQ(last.total, 120);
  ASSERT_EQ(last.entries.size(), 20u);
  EXPECT_EQ(last.entries.front().key, "mac:20");
  EXPECT_EQ(last.entries.back().key, "mac:1");
  EXPECT_TRUE(abuse::list_log(50, 200).entries.empty());
}

TEST_F(Abuse, CleanupDropsOnlyIdleUnlockedRowsAndOldLog) {
  // The planted rows sit on both sides of each limit. A throttle row idle for exactly 30 days
  // stays and one idle for 31 goes, unless its lock is still running. A log row of exactly 90 days
  // stays, and one a second older goes.
  put_row("mac:idle-31d", {3, T0 - 31 * DAY, 0, 0});
  put_row("mac:idle-31d-locked", {10, T0 - 31 * DAY, T0 + DAY, 1});
  put_row("mac:idle-30d", {3, T0 - 30 * DAY, 0, 0});
  put_log(T0 - 90 * DAY, "mac:90d");
  put_log(T0 - 90 * DAY - 1, "mac:older");

  LogCapture log;
  const auto result = abuse::cleanup_stale();
  EXPECT_EQ(result.throttle_deleted, 1);
  EXPECT_EQ(result.log_deleted, 1);
  EXPECT_FALSE(stored("mac:idle-31d"));
  EXPECT_TRUE(stored("mac:idle-31d-locked"));
  EXPECT_TRUE(stored("mac:idle-30d"));
  EXPECT_EQ(abuse::list_log().entries.at(0).key, "mac:90d");
  EXPECT_TRUE(logged(log, "INFO",
                     "abuse.cleanup_stale: 1 throttle rows (idle ≥30d), 1 log rows (older than "
                     "90d)"));

  log.clear();
  // A second run finds nothing to delete, and then it must not write its summary line either.
  const auto nothing = abuse::cleanup_stale();
  EXPECT_EQ(nothing.throttle_deleted, 0);
  EXPECT_EQ(nothing.log_deleted, 0);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(Abuse, MissingTablesGiveSafeValues) {
  {
    // The inner block closes this connection before the calls under test open their own.
    auto conn = taluvex::db::open_db();
    conn.exec("DROP TABLE abuse_throttle; DROP TABLE abuse_log");
  }
  LogCapture log;
  EXPECT_FALSE(abuse::check_locked(MAC_KEY).locked);
  // With a limit of one attempt this would lock at once if it could be written. A failed write
  // reports a count of 0 and no lock instead of throwing.
  const auto r = abuse::record_attempt(MAC_KEY, 1, 5);
  EXPECT_EQ(r.fail_count, 0);
  EXPECT_FALSE(r.locked);
  abuse::reset_counter(MAC_KEY);
  EXPECT_EQ(abuse::manual_lock(MAC_KEY, 5), 0);
  EXPECT_FALSE(abuse::admin_unlock(MAC_KEY));
  EXPECT_TRUE(abuse::list_locked().empty());
  EXPECT_TRUE(abuse::list_active_counters().empty());
  EXPECT_EQ(abuse::list_log().total, 0);
  EXPECT_EQ(abuse::cleanup_stale().throttle_deleted, 0);

  // SQLite names the table it failed on. Most calls need abuse_throttle first, cleanup_stale among
  // them; list_log reads abuse_log and so has another text.
  const std::string missing = "no such table: abuse_throttle";
  EXPECT_TRUE(
      logged(log, "WARNING", "abuse.check_locked db read failed for " + MAC_KEY + ": " + missing));
  EXPECT_TRUE(logged(log, "WARNING",
                     "abuse.record_attempt db write failed for " + MAC_KEY + ": " + missing));
  EXPECT_TRUE(logged(log, "WARNING",
                     "abuse.reset_counter db write failed for " + MAC_KEY + ": " + missing));
  EXPECT_TRUE(logged(log, "WARNING", "abuse.manual_lock " + MAC_KEY + " failed: " + missing));
  EXPECT_TRUE(logged(log, "WARNING", "abuse.admin_unlock " + MAC_KEY + " failed: " + missing));
  EXPECT_TRUE(logged(log, "WARNING", "abuse.list_locked db read failed: " + missing));
  EXPECT_TRUE(logged(log, "WARNING", "abuse.list_active_counters db read failed: " + missing));
  EXPECT_TRUE(logged(log, "WARNING", "abuse.list_log db read failed: no such table: abuse_log"));
  EXPECT_TRUE(logged(log, "WARNING", "abuse.cleanup_stale failed: " + missing));
  EXPECT_FALSE(log.contains("INFO"));
}

// The log row is secondary to the lock: when it cannot be written, the call warns, and the lock
// must still be stored, as check_locked confirms.
TEST_F(Abuse, LockStandsWhenTheLogCannotBeWritten) {
  {
    auto conn = taluvex::db::open_db();
    conn.exec("DROP TABLE abuse_log");
  }
  LogCapture log;
  EXPECT_TRUE(abuse::record_attempt(MAC_KEY, 1, 5).locked);
  EXPECT_TRUE(abuse::check_locked(MAC_KEY).locked);
  EXPECT_TRUE(logged(log, "WARNING",
                     "abuse._write_log " + MAC_KEY + "/locked failed: no such table: abuse_log"));
}

TEST_F(Abuse, UnopenableDatabaseGivesSafeValues) {
  std::filesystem::remove_all("/var/lib/taluvex");
  LogCapture log;
  EXPECT_FALSE(abuse::check_locked(MAC_KEY).locked);
  EXPECT_EQ(abuse::record_attempt(MAC_KEY, 1, 5).fail_count, 0);
  EXPECT_EQ(abuse::manual_lock(MAC_KEY, 5), 0);
  // Matches the start of each message, leaving out SQLite's reason for the failed open, and
  // requires exactly one warning per call.
  EXPECT_EQ(log.count("abuse.check_locked db read failed for " + MAC_KEY), 1u);
  EXPECT_EQ(log.count("abuse.record_attempt db write failed for " + MAC_KEY), 1u);
  EXPECT_EQ(log.count("abuse.manual_lock " + MAC_KEY + " failed"), 1u);
}

// Operator minutes and stored counts at the ends of their range: deadlines and cut-offs stop at
// the int64 limits instead of wrapping (the sanitizer build aborts on a wrap).
TEST_F(Abuse, ExtremeValuesSaturateInsteadOfWrapping) {
  constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  // MAX minutes in seconds from now would overflow, so the deadline stops at MAX. The remaining
  // time is then MAX - T0, a plain subtraction that fits.
  EXPECT_EQ(abuse::manual_lock("mac:operator", MAX), MAX);
  EXPECT_EQ(abuse::check_locked("mac:operator").seconds_remaining, MAX - T0);
  EXPECT_EQ(stored("mac:operator")->consecutive_locks, 1);

  // Count and streak are already at MAX, so adding one must leave them there. The count still
  // reaches the limit, also MAX, so the attempt locks, and both the length and the deadline stop
  // at MAX.
  put_row("mac:worn", {MAX, T0, 0, MAX});
  const auto worn = abuse::record_attempt("mac:worn", MAX, MAX, MAX, MAX);
  EXPECT_EQ(worn.fail_count, MAX);
  EXPECT_EQ(worn.consecutive_locks, MAX);
  EXPECT_EQ(worn.locked_until_unix, MAX);
  EXPECT_EQ(worn.lock_minutes_applied, MAX);

  // A retention of MAX days puts the cut-off at the lowest end of the range, and no row is older
  // than that.
  const auto kept = abuse::cleanup_stale(MAX, MAX);
  EXPECT_EQ(kept.throttle_deleted, 0);
  EXPECT_EQ(kept.log_deleted, 0);
  // A negative retention puts the cut-off in the future (not, wrapped, before every row).
  const auto swept = abuse::cleanup_stale(-MAX, -MAX);
  // Both throttle rows are locked until MAX and so survive any cut-off. The two log rows, one from
  // the manual lock and one from the automatic lock, are swept.
  EXPECT_EQ(swept.throttle_deleted, 0);
  EXPECT_EQ(swept.log_deleted, 2);
}

// A lock taken with the wall clock ahead, the clock then put right before anything moved the
// lock's stamps: taken "in the future", it is stale and counts as served, not as a lock of the
// step's length; within the clock's step tolerance it is the same clock and still in force.
TEST_F(Abuse, ALockTakenAheadOfTheClockIsStaleOnceTheClockIsSetBack) {
  const struct {
    const char* what;
    std::int64_t set_back;
    bool locked;
  } cases[] = {
      {"a month", 30 * DAY, false},
      {"the tolerance", clk::STEP_TOLERANCE_S, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the key's row, so the second case starts with a streak of zero and its lock again
    // lasts 300 seconds.
    taluvex::db::exec("DELETE FROM abuse_throttle");
    // The lock is taken at T0 + set_back and ends at T0 + set_back + 300. Once the clock is back
    // at T0, a lock still in force therefore has 300 + set_back seconds left.
    clk::pin(static_cast<double>(T0 + c.set_back));
    for (int i = 0; i < 10; ++i) attempt();
    ASSERT_TRUE(abuse::check_locked(MAC_KEY).locked);
    clk::pin(static_cast<double>(T0));
    EXPECT_EQ(abuse::check_locked(MAC_KEY).locked, c.locked);
    if (c.locked) {
      EXPECT_EQ(abuse::check_locked(MAC_KEY).seconds_remaining, 300 + c.set_back);
    }
    EXPECT_EQ(abuse::list_locked().size(), c.locked ? 1u : 0u);
    // The stale lock's row still holds ten failures, so it moves from the locked list to the
    // counters rather than vanishing from both.
    EXPECT_EQ(abuse::list_active_counters().size(), c.locked ? 0u : 1u);
    LogCapture log;
    const abuse::AttemptResult next = attempt();
    EXPECT_EQ(next.locked, c.locked);
    // A lock in force lets the count run on to 11; a stale one is treated as run out, so the count
    // restarts at 1.
    EXPECT_EQ(next.fail_count, c.locked ? 11 : 1);
    EXPECT_EQ(log.contains("(reset:lock_expired)"), !c.locked) << "the stale lock was served";
  }
}
