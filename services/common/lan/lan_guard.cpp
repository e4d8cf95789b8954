/*
 * Keeps a provisional LAN change as rows of the config table and settles who ends it, a confirm or
 * the watchdog. create writes the record, and read_active judges it against the wall clock, with
 * get_active as its logging wrapper. claim and clear_confirmed each read the rows again inside an
 * immediate transaction, so whichever commits first decides the outcome. The deadline doubles as
 * the identity of the change: a caller passes the one it saw, and a record replaced by one with
 * another deadline no longer matches.
 */
#include "common/lan/lan_guard.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <array>
#include <map>
#include <tuple>

#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "common/base/log.hpp"
#include "common/base/saturating.hpp"
#include "common/base/text.hpp"

namespace taluvex::lan_guard {

namespace {

// The array is expanded into one bound argument per key, so its size must equal the number of
// question marks in both statements that use it. A key added here needs a placeholder in each.
constexpr std::array<const char*, 5> ALL_KEYS = {KEY_OLD, KEY_NEW, KEY_DEADLINE, KEY_KIND,
                                                 KEY_CLAIMED};
constexpr const char* DELETE_ALL = "DELETE FROM config WHERE key IN (?, ?, ?, ?, ?)";

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> l = log::get("common.lan_guard");
  return l;
}

// A statement over the four rows, their keys bound.
SQLite::Statement for_all_keys(SQLite::Database& conn, const std::string& sql) {
  return std::apply([&](const auto&... keys) { return db::statement(conn, sql, keys...); },
                    ALL_KEYS);
}

// A key without a row is left out of the map. Callers look keys up with operator[], which yields
// an empty string, so a missing row and an empty value read alike.
std::map<std::string, std::string> rows_on(SQLite::Database& conn) {
  std::map<std::string, std::string> rows;
  SQLite::Statement q =
      for_all_keys(conn, "SELECT key, value FROM config WHERE key IN (?, ?, ?, ?, ?)");
  while (q.executeStep()) rows[q.getColumn(0).getString()] = q.getColumn(1).getString();
  return rows;
}

std::map<std::string, std::string> read_rows() {
  SQLite::Database conn = db::open_db(true);
  return rows_on(conn);
}

// The stored deadline when the old, new and deadline rows make a record.
std::optional<std::int64_t> recorded_deadline(std::map<std::string, std::string>& rows) {
  if (rows[KEY_OLD].empty() || rows[KEY_NEW].empty()) return std::nullopt;
  return text::parse_int(rows[KEY_DEADLINE]);
}

}  // namespace

std::int64_t create(std::string_view old_subnet, std::string_view new_subnet, std::int64_t window_s,
                    std::string_view kind) {
  // The window is the caller's: a deadline past the int64 range stops at its limit.
  const std::int64_t deadline = saturating::add(clock::now_unix(), window_s);
  {
    SQLite::Database conn = db::open_db(false);
    SQLite::Transaction txn(conn);
    db::put_config(conn, KEY_OLD, std::string(old_subnet));
    db::put_config(conn, KEY_NEW, std::string(new_subnet));
    db::put_config(conn, KEY_DEADLINE, std::to_string(deadline));
    db::put_config(conn, KEY_KIND, std::string(kind));
    // A claim left by the change being replaced would otherwise carry over, and clear_confirmed
    // would refuse to confirm the new one. Leaving this block before the commit rolls everything
    // back.
    db::statement(conn, "DELETE FROM config WHERE key = ?", KEY_CLAIMED).exec();
    txn.commit();
  }
  logger()->info("lan_guard.create[{}]: {} -> {}, confirm by {}", kind, old_subnet, new_subnet,
                 deadline);
  return deadline;
}

bool read_active(std::optional<PendingLanChange>& pending, std::string& failure) {
  pending.reset();
  std::map<std::string, std::string> rows;
  try {
    rows = read_rows();
  } catch (const std::exception& e) {
    failure = e.what();
    return false;
  }
  // Looking up a missing key inserts it, but inserting into a std::map leaves earlier references
  // valid, so these three survive the later lookups.
  const std::string& old_value = rows[KEY_OLD];
  const std::string& new_value = rows[KEY_NEW];
  const std::string& deadline_text = rows[KEY_DEADLINE];
  if (old_value.empty() || new_value.empty() || deadline_text.empty()) return true;
  const std::optional<std::int64_t> deadline = text::parse_int(deadline_text);
  if (!deadline) {
    logger()->warn("lan_guard.get_active: bad deadline {}; treating as none",
                   text::repr(deadline_text));
    return true;
  }
  const std::int64_t now = clock::now_unix();
  const std::string& kind = rows[KEY_KIND];
  // A stored deadline may be any whole number: the time left saturates instead of wrapping.
  const std::int64_t left = *deadline > now ? saturating::sub(*deadline, now) : 0;
  // With the default window a deadline starts 300 s ahead. More time left than that plus the step
  // tolerance means the clock moved back, and the change is reported with 0 s left and expired.
  const bool stale = left > DEFAULT_CONFIRM_WINDOW_S + clock::STEP_TOLERANCE_S;
  if (stale) {
    logger()->warn("lan_guard.get_active: deadline {} lies {}s ahead, past the confirm window "
                   "(the clock was set back); treating as expired",
                   *deadline, left);
  }
  // The comparison is strict: with deadline 1000, a read at 1000 gives 0 s left but not expired,
  // and one at 1001 gives expired.
  pending = PendingLanChange{old_value,
                             new_value,
                             *deadline,
                             stale ? 0 : left,
                             stale || now > *deadline,
                             kind.empty() ? KIND_SUBNET : kind,
                             !rows[KEY_CLAIMED].empty()};
  return true;
}

std::optional<PendingLanChange> get_active() {
  std::optional<PendingLanChange> pending;
  std::string failure;
  if (!read_active(pending, failure)) {
    logger()->warn("lan_guard.get_active: db read failed: {}", failure);
  }
  return pending;
}

bool shift_deadline(SQLite::Database& conn, std::int64_t step_s) {
  const saturating::Shiftable range = saturating::shiftable_by(step_s);
  SQLite::Statement q = db::statement(conn, "SELECT value FROM config WHERE key = ?", KEY_DEADLINE);
  if (!q.executeStep()) return false;
  const std::optional<std::int64_t> deadline = text::parse_int(q.getColumn(0).getString());
  // The range check comes before the addition below, so that the sum cannot overflow. A deadline
  // that is unparsable or out of range stays as it is, and the caller gets false.
  if (!deadline || *deadline < range.lowest || *deadline > range.highest) return false;
  db::put_config(conn, KEY_DEADLINE, std::to_string(*deadline + step_s));
  return true;
}

void clear() {
  try {
    SQLite::Database conn = db::open_db(false);
    SQLite::Transaction txn(conn);
    for_all_keys(conn, DELETE_ALL).exec();
    txn.commit();
  } catch (const std::exception& e) {
    logger()->warn("lan_guard.clear: db delete failed: {}", e.what());
  }
}

bool claim(std::int64_t deadline) {
  SQLite::Database conn = db::open_db(false);
  SQLite::Transaction txn = db::begin_immediate(conn);
  std::map<std::string, std::string> rows = rows_on(conn);
  // An absent or unparsable deadline compares unequal to every number, so it also ends here, and
  // the transaction rolls back unwritten. An existing claim is not checked: claiming the same
  // change again succeeds, which lets an interrupted revert be taken up again.
  if (recorded_deadline(rows) != deadline) return false;
  db::put_config(conn, KEY_CLAIMED, "watchdog");
  txn.commit();
  logger()->info("lan_guard.claim: the change with deadline {} is being reverted", deadline);
  return true;
}

Settled clear_confirmed(std::int64_t deadline) {
  SQLite::Database conn = db::open_db(false);
  SQLite::Transaction txn = db::begin_immediate(conn);
  std::map<std::string, std::string> rows = rows_on(conn);
  if (recorded_deadline(rows) != deadline) return Settled::gone;
  // Tested before the expiry, since a claimed change has usually run out as well and the caller
  // should learn that the revert has begun.
  if (!rows[KEY_CLAIMED].empty()) return Settled::claimed;
  if (clock::now_unix() > deadline) return Settled::expired;
  for_all_keys(conn, DELETE_ALL).exec();
  txn.commit();
  return Settled::cleared;
}

}  // namespace taluvex::lan_guard
