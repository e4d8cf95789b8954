// The coin-slot abuse throttle: devices that open the slot and drop nothing are locked out of
// Insert Coin and Extend for a while, each lock of a streak twice as long as the one before,
// up to a ceiling. The state lives in the database so that a portal restart keeps it.
//
// Every function but the two *_or_throw ones is best effort: a database failure (a missing
// table included) is logged as one warning on "taluvex-abuse" and answered with the safe value
// (not locked, nothing counted, empty lists), so the throttle's bookkeeping never blocks a
// paying customer.
#pragma once

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace taluvex::abuse {

// "mac:<lower-case mac>", else "ip:<address>", else none (a device that is never counted).
// An address of "unknown" counts as no address.
std::optional<std::string> throttle_key(const std::optional<std::string>& client_ip,
                                        const std::optional<std::string>& mac);

// A lock is in force until its deadline, and only while the moment it was taken (the row's
// last attempt) is not ahead of the clock: a lock taken with the wall clock ahead would
// otherwise last as long as the clock was ahead once it is put right. Such a lock is stale and
// counts as served.
struct LockState {
  bool locked = false;
  std::int64_t seconds_remaining = 0;
};
LockState check_locked(const std::optional<std::string>& key);

struct AttemptResult {
  std::int64_t fail_count = 0;
  std::int64_t consecutive_locks = 0;
  bool locked = false;
  std::int64_t locked_until_unix = 0;
  std::int64_t seconds_until_unlock = 0;
  // The length of the lock this attempt set; 0 when it set none.
  std::int64_t lock_minutes_applied = 0;
};
// Records one empty coin session. At max_attempts the device is locked for lock_minutes
// doubled once per earlier lock of its streak, at most max_lock_minutes.
AttemptResult record_attempt(const std::optional<std::string>& key, std::int64_t max_attempts,
                             std::int64_t lock_minutes, std::int64_t decay_minutes = 30,
                             std::int64_t max_lock_minutes = 240);

// Counting before the outcome is known: a guess at a code is counted before the code is looked
// up, so that guesses a device sends at once are never all looked up before the first is
// counted; a guess that proves right, or could not be checked, is then taken back.
struct ThrottleRow {
  std::int64_t fail_count = 0;
  std::int64_t last_attempt_at = 0;
  std::int64_t locked_until_unix = 0;
  std::int64_t consecutive_locks = 0;
  bool operator==(const ThrottleRow&) const = default;
};
struct PendingAttempt {
  std::string key;
  std::optional<ThrottleRow> before;  // none: the key had no row
  ThrottleRow after;
  std::int64_t lock_minutes_applied = 0;  // 0 when the attempt set no lock
  std::int64_t max_attempts = 0;          // the allowance it was counted against
  const char* reset_reason = nullptr;     // why the count started again at 1, if it did
};
// Counts one attempt as record_attempt does, but says nothing of it until it is settled. None
// when it could not be written (one warning): nothing was counted then.
std::optional<PendingAttempt> count_attempt(const std::string& key, std::int64_t max_attempts,
                                            std::int64_t lock_minutes,
                                            std::int64_t decay_minutes = 30,
                                            std::int64_t max_lock_minutes = 240);
// The outcome of a counted attempt: one that counts keeps its count and is logged as
// record_attempt logs it (a lock it set goes into the abuse log too); any other puts the row
// back as it was before, unless the row changed since, and writes no line of its count: a
// right code is no failure. Failures are logged; nothing throws.
void settle_attempt(const PendingAttempt& attempt, bool counts);

// Forgets the device's count, lock and streak after a session that took coins.
void reset_counter(const std::optional<std::string>& key);

// The operator's lock: keeps the device's count, raises its streak, and replaces any deadline
// with now + lock_minutes (at least 1). Returns the new deadline, 0 on failure.
std::int64_t manual_lock(const std::string& key, std::int64_t lock_minutes,
                         const std::string& actor = "owner");
// Deletes the device's row (count, lock and streak). True when there was one.
bool admin_unlock(const std::string& key, const std::string& actor = "owner");
// The same two for a caller that must tell a failure from an answer: the database's error is
// thrown, with nothing changed. An empty key still answers 0 and false untouched.
std::int64_t manual_lock_or_throw(const std::string& key, std::int64_t lock_minutes,
                                  const std::string& actor = "owner");
bool admin_unlock_or_throw(const std::string& key, const std::string& actor = "owner");

// The wall clock stepped: every row's stamps (its last attempt and its lock's deadline) were
// taken on the old clock and move by the step, on the caller's connection (its errors reach
// the caller), so that a lock keeps its length. The number of rows moved.
int shift_stamps(SQLite::Database& conn, std::int64_t step_s);

struct LockedEntry {
  std::string key;
  std::int64_t fail_count = 0;
  std::int64_t last_attempt_at = 0;
  std::int64_t locked_until_unix = 0;
  std::int64_t seconds_remaining = 0;
  std::int64_t consecutive_locks = 0;
};
// Rows locked now, the lock that ends last first.
std::vector<LockedEntry> list_locked();

struct CounterEntry {
  std::string key;
  std::int64_t fail_count = 0;
  std::int64_t last_attempt_at = 0;
  std::int64_t consecutive_locks = 0;
};
// Rows counting empty attempts without a lock in force, the latest attempt first.
std::vector<CounterEntry> list_active_counters();

struct LogEntry {
  std::int64_t id = 0;
  std::int64_t ts_unix = 0;
  std::string key;
  std::string event;  // "locked", "manual_lock" or "unlocked"
  std::optional<std::int64_t> fail_count;
  std::optional<std::int64_t> locked_until_unix;
  std::string actor;  // "system" for automatic locks
};
struct LogPage {
  std::vector<LogEntry> entries;  // newest first
  std::int64_t total = 0;         // rows in the whole log
};
LogPage list_log(std::int64_t limit = 50, std::int64_t offset = 0);

struct CleanupResult {
  std::int64_t throttle_deleted = 0;
  std::int64_t log_deleted = 0;
};
// Deletes unlocked rows idle longer than the throttle retention and log rows older than the
// log retention, in one transaction.
CleanupResult cleanup_stale(std::int64_t throttle_retention_days = 30,
                            std::int64_t log_retention_days = 90);

}  // namespace taluvex::abuse
