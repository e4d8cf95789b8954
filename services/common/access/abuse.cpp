/*
 * Counts failed attempts per device key in abuse_throttle and turns too many of them into locks
 * that double in length. An attempt is written first by count_attempt and then confirmed or taken
 * back by settle_attempt; record_attempt does both steps for an attempt that is known to count.
 * next_step holds the arithmetic, apart from the database work around it. The functions ending in
 * _or_throw pass database errors on, while the other public calls that open their own connection
 * log them and return an empty or zero result. Locks and unlocks also leave rows in abuse_log.
 */
#include "common/access/abuse.hpp"

#include <algorithm>
#include <exception>
#include <memory>

#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "common/base/log.hpp"
#include "common/base/mac.hpp"
#include "common/base/saturating.hpp"
#include "common/base/text.hpp"

namespace taluvex::abuse {

namespace {

// Lock lengths stop doubling here even without a ceiling: 4096 times the base length.
constexpr std::int64_t MAX_DOUBLINGS = 12;
constexpr std::int64_t SECONDS_PER_DAY = 86400;
constexpr std::int64_t SECONDS_PER_MINUTE = 60;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("taluvex-abuse");
  return l;
}

bool has_key(const std::optional<std::string>& key) { return key && !key->empty(); }

// Holds limits after clamp_limits: the first three are at least 1, and max_lock_minutes is never
// below lock_minutes.
struct Limits {
  std::int64_t max_attempts;
  std::int64_t lock_minutes;
  std::int64_t decay_minutes;
  std::int64_t max_lock_minutes;
};

// What one empty attempt does to a device's row.
struct AttemptStep {
  ThrottleRow row;
  // Stays 0 unless this attempt itself sets a lock, even when an earlier lock is still running.
  std::int64_t applied_minutes = 0;
  // Points to a string literal, or is null when the count simply went on.
  const char* reset_reason = nullptr;
};

// The lock taken at taken_at (the row's last attempt) and running to locked_until: in force now
// unless it ended, or was taken ahead of the clock (the clock was set back since: stale).
bool in_force(std::int64_t locked_until, std::int64_t taken_at, std::int64_t now) {
  return locked_until > now && taken_at <= now + clock::STEP_TOLERANCE_S;
}

Limits clamp_limits(std::int64_t max_attempts, std::int64_t lock_minutes,
                    std::int64_t decay_minutes, std::int64_t max_lock_minutes) {
  Limits l{std::max<std::int64_t>(max_attempts, 1), std::max<std::int64_t>(lock_minutes, 1),
           std::max<std::int64_t>(decay_minutes, 1), 0};
  // A ceiling below the base length is raised to it: a base of 10 with a ceiling of 0 makes each
  // automatic lock 10 minutes long.
  l.max_lock_minutes = std::max(max_lock_minutes, l.lock_minutes);
  return l;
}

// Minutes as seconds after (or before, negated) a moment. The minutes are the operator's or a
// stored row's: a moment past the int64 range stops at its limit.
std::int64_t minutes_from(std::int64_t moment, std::int64_t minutes) {
  return saturating::add(moment, saturating::mul(minutes, SECONDS_PER_MINUTE));
}

// The first lock has the base length and each further one doubles it up to the ceiling. With a
// base of 5 and a ceiling of 60, streaks 1 to 5 give 5, 10, 20, 40 and 60 minutes, the last one
// cut down from 80. A streak of 0 or less counts as no doubling, which also keeps the shift count
// from going negative.
std::int64_t lock_length_minutes(std::int64_t streak, const Limits& limits) {
  const std::int64_t doublings = std::clamp<std::int64_t>(streak - 1, 0, MAX_DOUBLINGS);
  return std::min(saturating::mul(limits.lock_minutes, std::int64_t{1} << doublings),
                  limits.max_lock_minutes);
}

// Works out the new row from the old one without touching the database. A device with no row comes
// in as a default row. The streak in consecutive_locks survives both resets below; only fail_count
// starts again.
AttemptStep next_step(const ThrottleRow& prior, std::int64_t now, const Limits& limits) {
  AttemptStep step;
  ThrottleRow& row = step.row;
  const std::int64_t decay_cutoff = minutes_from(now, -limits.decay_minutes);
  const bool prior_in_force = in_force(prior.locked_until_unix, prior.last_attempt_at, now);
  // Covers a lock that ran out and one that is stale after a clock change. The count restarts at 1
  // because the present attempt is itself a failure, so with max_attempts at 1 it locks again at
  // once.
  if (prior.locked_until_unix != 0 && !prior_in_force) {
    row.fail_count = 1;  // the lock was served; the streak goes on
    step.reset_reason = "lock_expired";
  } else if (prior.locked_until_unix == 0 && prior.last_attempt_at != 0 &&
             prior.last_attempt_at < decay_cutoff) {
    row.fail_count = 1;  // an occasional misclick, never locked since the count restarted
    step.reset_reason = "decay";
  } else {
    // A running lock does not stop the count. With a limit of 3, a fourth attempt during the lock
    // gives 4, which passes the test below again and sets a longer lock starting from now.
    row.fail_count = saturating::add(prior.fail_count, 1);
  }
  row.last_attempt_at = now;
  if (row.fail_count >= limits.max_attempts) {
    // The streak must grow before the length is computed, since lock_length_minutes expects the
    // number of the lock being set, starting from 1.
    row.consecutive_locks = saturating::add(prior.consecutive_locks, 1);
    step.applied_minutes = lock_length_minutes(row.consecutive_locks, limits);
    row.locked_until_unix = minutes_from(now, step.applied_minutes);
  } else {
    row.consecutive_locks = prior.consecutive_locks;
    // A lock can be running while the count is below the limit, for example a manual lock on a
    // device with few failures; its deadline is kept. An ended or stale deadline becomes 0, so
    // that later attempts fall under the decay rule and not under the expired-lock rule.
    row.locked_until_unix = prior_in_force ? prior.locked_until_unix : 0;
  }
  return step;
}

// No value means the device has no row, which callers must tell apart from a row of zeros to
// choose between insert and update.
std::optional<ThrottleRow> read_row(SQLite::Database& conn, const std::string& key) {
  SQLite::Statement q = db::statement(conn,
                                      "SELECT fail_count, last_attempt_at, locked_until_unix, "
                                      "consecutive_locks FROM abuse_throttle WHERE key = ?",
                                      key);
  if (!q.executeStep()) return std::nullopt;
  // A NULL reads as 0.
  return ThrottleRow{q.getColumn(0).getInt64(), q.getColumn(1).getInt64(),
                     q.getColumn(2).getInt64(), q.getColumn(3).getInt64()};
}

// Both statements take the key as their last parameter, so one argument list serves them. The
// caller's transaction must span the read that set existed and this write, or the choice could be
// outdated.
void store_row(SQLite::Database& conn, const std::string& key, const ThrottleRow& row,
               bool existed) {
  db::statement(conn,
                existed ? "UPDATE abuse_throttle SET fail_count = ?, last_attempt_at = ?, "
                          "locked_until_unix = ?, consecutive_locks = ? WHERE key = ?"
                        : "INSERT INTO abuse_throttle (fail_count, last_attempt_at, "
                          "locked_until_unix, consecutive_locks, key) VALUES (?, ?, ?, ?, ?)",
                row.fail_count, row.last_attempt_at, row.locked_until_unix, row.consecutive_locks,
                key)
      .exec();
}

std::optional<std::int64_t> optional_column(SQLite::Statement& q, const char* name) {
  return db::optional_int(q.getColumn(name));
}

// Appends one row to the abuse log on a connection of its own. A failure is only reported:
// the lock it records stands.
void write_log(const std::string& key, const std::string& event,
               const std::optional<std::int64_t>& fail_count,
               const std::optional<std::int64_t>& locked_until_unix, const std::string& actor) {
  try {
    db::exec(
        "INSERT INTO abuse_log (ts_unix, key, event, fail_count, locked_until_unix, actor) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        clock::now_unix(), key, event, fail_count, locked_until_unix, actor);
  } catch (const std::exception& e) {
    logger()->warn("abuse._write_log {}/{} failed: {}", key, event, e.what());
  }
}

// A row's streak; 0 when the column is NULL or missing (a database the coin daemon has not
// migrated yet).
std::int64_t safe_consecutive_locks(SQLite::Statement& row) {
  // The names are searched because asking SQLiteCpp for an unknown column by name throws.
  for (int i = 0; i < row.getColumnCount(); ++i) {
    if (std::string_view(row.getColumnName(i)) == "consecutive_locks") {
      return row.getColumn(i).getInt64();
    }
  }
  return 0;
}

}  // namespace

// Prefers the MAC, so a device keeps its count when its IP address changes. A MAC that folds to
// nothing falls through to the address. The prefixes keep the two kinds of key apart. Without a
// usable value there is no key, and the calls that take an optional key then do nothing.
std::optional<std::string> throttle_key(const std::optional<std::string>& client_ip,
                                        const std::optional<std::string>& mac) {
  if (mac && !mac->empty()) {
    const std::string folded = mac::folded(*mac);
    if (!folded.empty()) return "mac:" + folded;
  }
  if (client_ip && !client_ip->empty() && *client_ip != "unknown") {
    return "ip:" + std::string(text::strip(*client_ip));
  }
  return std::nullopt;
}

// A device without a row and a failed read both give the default state, so a database error does
// not report a lock. When a lock is reported, the seconds left are above zero, because in_force
// requires the deadline to lie after now.
LockState check_locked(const std::optional<std::string>& key) {
  if (!has_key(key)) return {};
  try {
    auto conn = db::open_db(true);
    SQLite::Statement q =
        db::statement(conn,
                      "SELECT locked_until_unix, last_attempt_at FROM abuse_throttle WHERE key = ?",
                      *key);
    if (!q.executeStep()) return {};
    const std::int64_t locked_until = q.getColumn(0).getInt64();
    const std::int64_t now = clock::now_unix();
    if (in_force(locked_until, q.getColumn(1).getInt64(), now)) {
      return LockState{true, locked_until - now};
    }
    return {};
  } catch (const std::exception& e) {
    logger()->warn("abuse.check_locked db read failed for {}: {}", *key, e.what());
    return {};
  }
}

namespace {

// The attempt's row written under one write lock, so that two attempts of one device both
// count. Throws on a database failure; nothing is written then.
PendingAttempt write_attempt(const std::string& key, const Limits& limits, std::int64_t now) {
  auto conn = db::open_db();
  // The write lock must be taken before the row is read. With a stored count of 2 and no reset,
  // two attempts at once then end at 4; if both could read first, both would write 3.
  auto tx = db::begin_immediate(conn);
  const std::optional<ThrottleRow> stored = read_row(conn, key);
  const AttemptStep step = next_step(stored.value_or(ThrottleRow{}), now, limits);
  store_row(conn, key, step.row, stored.has_value());
  tx.commit();
  // Carries the row as it was and as it was written, which take_back needs to undo exactly this
  // attempt.
  return PendingAttempt{key, stored, step.row, step.applied_minutes, limits.max_attempts,
                        step.reset_reason};
}

// An attempt that counts: its line, and a lock it started (none was in force before it) goes
// into the abuse log. One taken back is no failure and says nothing.
void report_counted(const PendingAttempt& attempt) {
  const ThrottleRow& row = attempt.after;
  const std::int64_t counted_at = row.last_attempt_at;
  // Compared with the time of the attempt and not with the present clock, so settling late still
  // describes what the attempt did.
  const bool locked = row.locked_until_unix > counted_at;
  logger()->info(
      "abuse.record_attempt {}: fails={}/{} locks={} locked={}{}{}", attempt.key, row.fail_count,
      attempt.max_attempts, row.consecutive_locks, text::py_bool(locked),
      locked ? " for " + std::to_string(attempt.lock_minutes_applied) + "m" : "",
      attempt.reset_reason ? std::string(" (reset:") + attempt.reset_reason + ")" : "");
  const std::int64_t locked_before = attempt.before ? attempt.before->locked_until_unix : 0;
  // An earlier deadline that lies after the attempt suppresses the log row, so repeated attempts
  // during one running lock do not each add a "locked" entry.
  if (locked && locked_before <= counted_at) {
    write_log(attempt.key, "locked", row.fail_count, row.locked_until_unix, "system");
  }
}

// Puts the row back as it was before the attempt, only while it is what the attempt wrote.
void take_back(const PendingAttempt& attempt) {
  const ThrottleRow& after = attempt.after;
  // Comparing all four written columns makes the undo conditional. If another attempt or a manual
  // lock changed the row since, nothing matches and the newer state stays.
  const std::string unchanged =
      " WHERE key = ? AND fail_count = ? AND last_attempt_at = ? AND locked_until_unix = ? AND "
      "consecutive_locks = ?";
  // The attempt created the row, so undoing it means deleting it; writing zeros instead would
  // leave a row for a device that had none.
  if (!attempt.before) {
    db::exec("DELETE FROM abuse_throttle" + unchanged, attempt.key, after.fail_count,
             after.last_attempt_at, after.locked_until_unix, after.consecutive_locks);
    return;
  }
  const ThrottleRow& before = *attempt.before;
  // The order of the arguments must follow the placeholders: the four old values to restore, then
  // the key, then the four written values to match.
  db::exec(
      "UPDATE abuse_throttle SET fail_count = ?, last_attempt_at = ?, locked_until_unix = ?, "
      "consecutive_locks = ?" +
          unchanged,
      before.fail_count, before.last_attempt_at, before.locked_until_unix, before.consecutive_locks,
      attempt.key, after.fail_count, after.last_attempt_at, after.locked_until_unix,
      after.consecutive_locks);
}

}  // namespace

// Writes the attempt at once, before its outcome is known, so parallel tries already see it in the
// count. The caller hands the result to settle_attempt. No value means an empty key or a failed
// write, and then there is nothing to settle.
std::optional<PendingAttempt> count_attempt(const std::string& key, std::int64_t max_attempts,
                                            std::int64_t lock_minutes, std::int64_t decay_minutes,
                                            std::int64_t max_lock_minutes) {
  if (key.empty()) return std::nullopt;
  const Limits limits = clamp_limits(max_attempts, lock_minutes, decay_minutes, max_lock_minutes);
  try {
    return write_attempt(key, limits, clock::now_unix());
  } catch (const std::exception& e) {
    logger()->warn("abuse.record_attempt db write failed for {}: {}", key, e.what());
    return std::nullopt;
  }
}

// When the attempt counts, its row is already in place and only the reporting remains. Otherwise
// the row is restored; if that fails, the error is logged and the attempt stays counted.
void settle_attempt(const PendingAttempt& attempt, bool counts) {
  if (counts) {
    report_counted(attempt);
    return;
  }
  try {
    take_back(attempt);
  } catch (const std::exception& e) {
    logger()->warn("abuse: taking back an attempt of {} failed: {}", attempt.key, e.what());
  }
}

AttemptResult record_attempt(const std::optional<std::string>& key, std::int64_t max_attempts,
                             std::int64_t lock_minutes, std::int64_t decay_minutes,
                             std::int64_t max_lock_minutes) {
  if (!has_key(key)) return {};
  const std::optional<PendingAttempt> attempt =
      count_attempt(*key, max_attempts, lock_minutes, decay_minutes, max_lock_minutes);
  if (!attempt) return {};
  report_counted(*attempt);
  // The clock is read again after the write, so the seconds left may be slightly fewer than the
  // full lock. Without a lock the deadline is 0 and the difference negative, hence the floor at 0.
  const std::int64_t now = clock::now_unix();
  const ThrottleRow& row = attempt->after;
  return AttemptResult{row.fail_count,
                       row.consecutive_locks,
                       in_force(row.locked_until_unix, row.last_attempt_at, now),
                       row.locked_until_unix,
                       std::max<std::int64_t>(row.locked_until_unix - now, 0),
                       attempt->lock_minutes_applied};
}

// Deletes the whole row, so a running lock and the streak go with the count, and the next lock has
// the base length again.
void reset_counter(const std::optional<std::string>& key) {
  if (!has_key(key)) return;
  try {
    db::exec("DELETE FROM abuse_throttle WHERE key = ?", *key);
  } catch (const std::exception& e) {
    logger()->warn("abuse.reset_counter db write failed for {}: {}", *key, e.what());
  }
}

// Returns the deadline of the lock, or 0 for an empty key. Lengths below one minute become one
// minute. max_lock_minutes plays no part here: the given length is used as it is.
std::int64_t manual_lock_or_throw(const std::string& key, std::int64_t lock_minutes,
                                  const std::string& actor) {
  if (key.empty()) return 0;
  lock_minutes = std::max<std::int64_t>(lock_minutes, 1);
  const std::int64_t now = clock::now_unix();
  const std::int64_t locked_until = minutes_from(now, lock_minutes);
  auto conn = db::open_db();
  auto tx = db::begin_immediate(conn);
  const std::optional<ThrottleRow> stored = read_row(conn, key);
  ThrottleRow row = stored.value_or(ThrottleRow{});
  // The count stays; the streak grows so the next automatic lock is one doubling longer.
  row.last_attempt_at = now;
  // Replaces the old deadline even when that was later: a manual lock of 10 minutes on a device
  // with 60 left ends in 10.
  row.locked_until_unix = locked_until;
  row.consecutive_locks = saturating::add(row.consecutive_locks, 1);
  store_row(conn, key, row, stored.has_value());
  tx.commit();
  // Comes after the commit because the log insert uses another connection, which could not write
  // while this transaction holds the write lock.
  write_log(key, "manual_lock", std::nullopt, locked_until, actor);
  logger()->info("abuse.manual_lock {} for {} min by {}", key, lock_minutes, actor);
  return locked_until;
}

// Returns 0 for a failure as well as for an empty key; callers that must tell them apart need the
// throwing form.
std::int64_t manual_lock(const std::string& key, std::int64_t lock_minutes,
                         const std::string& actor) {
  try {
    return manual_lock_or_throw(key, lock_minutes, actor);
  } catch (const std::exception& e) {
    logger()->warn("abuse.manual_lock {} failed: {}", key, e.what());
    return 0;
  }
}

// Removes the row whether or not a lock is running, so true means that a row existed. The count
// and the streak go too. Nothing is logged when there was no row.
bool admin_unlock_or_throw(const std::string& key, const std::string& actor) {
  if (key.empty()) return false;
  const bool removed = db::exec("DELETE FROM abuse_throttle WHERE key = ?", key) > 0;
  if (removed) {
    write_log(key, "unlocked", std::nullopt, std::nullopt, actor);
    logger()->info("abuse.admin_unlock {} by {}", key, actor);
  }
  return removed;
}

// False covers a missing row, an empty key and a database error alike; only the error leaves a
// warning.
bool admin_unlock(const std::string& key, const std::string& actor) {
  try {
    return admin_unlock_or_throw(key, actor);
  } catch (const std::exception& e) {
    logger()->warn("abuse.admin_unlock {} failed: {}", key, e.what());
    return false;
  }
}

// The two conditions in the query restate in_force in SQL and must change together with it, or the
// list would disagree with check_locked. An error halfway drops the rows already read, so callers
// do not get a partial list.
std::vector<LockedEntry> list_locked() {
  const std::int64_t now = clock::now_unix();
  std::vector<LockedEntry> out;
  try {
    auto conn = db::open_db(true);
    // Selects all columns and not a list of names, since naming consecutive_locks would make the
    // query fail on a table without it.
    SQLite::Statement q = db::statement(conn,
                                        "SELECT * FROM abuse_throttle WHERE locked_until_unix > ? "
                                        "AND last_attempt_at <= ? "
                                        "ORDER BY locked_until_unix DESC",
                                        now, now + clock::STEP_TOLERANCE_S);
    while (q.executeStep()) {
      const std::int64_t locked_until = q.getColumn("locked_until_unix").getInt64();
      out.push_back(
          LockedEntry{q.getColumn("key").getString(), q.getColumn("fail_count").getInt64(),
                      q.getColumn("last_attempt_at").getInt64(), locked_until,
                      std::max<std::int64_t>(locked_until - now, 0), safe_consecutive_locks(q)});
    }
  } catch (const std::exception& e) {
    logger()->warn("abuse.list_locked db read failed: {}", e.what());
    return {};
  }
  return out;
}

// Lists devices with failures whose lock is absent, over or stale. The second half of the bracket
// catches the stale ones, whose last attempt lies too far ahead of the clock; list_locked leaves
// those out.
std::vector<CounterEntry> list_active_counters() {
  const std::int64_t now = clock::now_unix();
  std::vector<CounterEntry> out;
  try {
    auto conn = db::open_db(true);
    SQLite::Statement q = db::statement(conn,
                                        "SELECT * FROM abuse_throttle WHERE fail_count > 0 "
                                        "AND (locked_until_unix <= ? OR last_attempt_at > ?) "
                                        "ORDER BY last_attempt_at DESC",
                                        now, now + clock::STEP_TOLERANCE_S);
    while (q.executeStep()) {
      out.push_back(
          CounterEntry{q.getColumn("key").getString(), q.getColumn("fail_count").getInt64(),
                       q.getColumn("last_attempt_at").getInt64(), safe_consecutive_locks(q)});
    }
  } catch (const std::exception& e) {
    logger()->warn("abuse.list_active_counters db read failed: {}", e.what());
    return {};
  }
  return out;
}

// The total counts the whole log, whatever the page, so callers can work out the number of pages.
// Ordering by id keeps the newest entry first even when the clock was set back. A limit of 20 with
// an offset of 40 returns the 41st to 60th newest entries.
LogPage list_log(std::int64_t limit, std::int64_t offset) {
  LogPage page;
  try {
    auto conn = db::open_db(true);
    page.total = conn.execAndGet("SELECT COUNT(*) FROM abuse_log").getInt64();
    SQLite::Statement q =
        db::statement(conn,
                      "SELECT id, ts_unix, key, event, fail_count, locked_until_unix, actor "
                      "FROM abuse_log ORDER BY id DESC LIMIT ? OFFSET ?",
                      limit, offset);
    while (q.executeStep()) {
      page.entries.push_back(
          LogEntry{q.getColumn("id").getInt64(), q.getColumn("ts_unix").getInt64(),
                   q.getColumn("key").getString(), q.getColumn("event").getString(),
                   optional_column(q, "fail_count"), optional_column(q, "locked_until_unix"),
                   q.getColumn("actor").getString()});
    }
  } catch (const std::exception& e) {
    logger()->warn("abuse.list_log db read failed: {}", e.what());
    return {};
  }
  return page;
}

// Moves both stamps by the same step, so the time between attempt and deadline is kept: 1000 and
// 1600 moved by -300 become 700 and 1300, still 600 seconds apart. A row with either stamp outside
// the range is left alone entirely, since moving just one would change that distance. Runs on the
// caller's connection, lets errors through and returns the number of rows changed.
int shift_stamps(SQLite::Database& conn, std::int64_t step_s) {
  const saturating::Shiftable range = saturating::shiftable_by(step_s);
  // A deadline of 0 is no lock, and stays none.
  return db::statement(conn,
                       "UPDATE abuse_throttle SET last_attempt_at = last_attempt_at + ?1, "
                       "locked_until_unix = CASE WHEN locked_until_unix = 0 THEN 0 "
                       "ELSE locked_until_unix + ?1 END WHERE last_attempt_at BETWEEN ?2 AND ?3 "
                       "AND (locked_until_unix = 0 OR locked_until_unix BETWEEN ?2 AND ?3)",
                       step_s, range.lowest, range.highest)
      .exec();
}

// A throttle row goes only when its lock is over and its last attempt is older than the retention,
// so a long lock outlives the retention days. Log rows are judged by age alone.
CleanupResult cleanup_stale(std::int64_t throttle_retention_days, std::int64_t log_retention_days) {
  const std::int64_t now = clock::now_unix();
  // With now at 1000000 and 7 days the cutoff is 1000000 - 604800 = 395200. Saturating arithmetic
  // keeps a huge number of days from wrapping round to a cutoff in the future.
  const auto cutoff = [now](std::int64_t days) {
    return saturating::sub(now, saturating::mul(days, SECONDS_PER_DAY));
  };
  CleanupResult result;
  try {
    auto conn = db::open_db();
    // Both deletions stand or fall together: if the second throws, leaving the scope without a
    // commit rolls back the first.
    SQLite::Transaction tx(conn);
    result.throttle_deleted =
        db::statement(conn,
                      "DELETE FROM abuse_throttle WHERE locked_until_unix <= ? "
                      "AND last_attempt_at < ?",
                      now, cutoff(throttle_retention_days))
            .exec();
    result.log_deleted =
        db::statement(conn, "DELETE FROM abuse_log WHERE ts_unix < ?", cutoff(log_retention_days))
            .exec();
    tx.commit();
  } catch (const std::exception& e) {
    logger()->warn("abuse.cleanup_stale failed: {}", e.what());
    // Returns a fresh result, because the count already stored for the first deletion no longer
    // holds after the rollback.
    return {};
  }
  if (result.throttle_deleted > 0 || result.log_deleted > 0) {
    logger()->info(
        "abuse.cleanup_stale: {} throttle rows (idle ≥{}d), {} log rows (older than {}d)",
        result.throttle_deleted, throttle_retention_days, result.log_deleted, log_retention_days);
  }
  return result;
}

}  // namespace taluvex::abuse
