/*
 * Holds the SQL that moves a voucher through its states: issued as pending, made active by a
 * connect, paused and resumed, extended, and ended as expired or revoked. Apart from set_by_board,
 * the updates name in their WHERE clause the status they may start from, so a row that has
 * meanwhile moved on is left alone, and several functions report that through their result.
 * Deadlines are in seconds and durations in minutes. The functions work on the caller's connection
 * and open no transaction themselves, so steps that belong together need the caller's transaction.
 */
#include "common/access/voucher_life.hpp"

#include <SQLiteCpp/Statement.h>

#include "common/base/db.hpp"
#include "common/base/saturating.hpp"

namespace taluvex::voucher_life {

namespace pass_sql {
// Binds the code, then the time. The deadline itself already counts as over: with expires_at 1000,
// connect still succeeds at 999 but not at 1000, when this statement applies.
const char* const EXPIRE_VALIDITY =
    "UPDATE vouchers SET status='expired' WHERE code=? AND status='active' AND expires_at <= ?";
// The counterpart of connect's minutes_total>minutes_used: a voucher with 60 of 60 minutes used is
// finished.
const char* const EXPIRE_USAGE =
    "UPDATE vouchers SET status='expired' WHERE code=? AND status='active' "
    "AND minutes_used >= minutes_total";
// Both ends in one statement, for validity and for usage; binds the code, then the time.
const char* const EXPIRE_NO_TIME_LEFT =
    "UPDATE vouchers SET status='expired' WHERE code=? AND status='active' "
    "AND (minutes_used >= minutes_total OR expires_at <= ?)";
// Binds the time twice, then the code. Nothing here checks the previous stamp, so running it twice
// for the same time bills two minutes; BILL_OWED skips a row already stamped with the time it is
// given.
const char* const BILL =
    "UPDATE vouchers SET minutes_used = minutes_used + 1, last_seen_at = ?, billed_at = ? "
    "WHERE code=? AND status='active'";
// last_seen_at is rewritten by a connect, a resume or coins added; only billed_at says which
// billing a row was stamped by. A row billed before billed_at existed has only its last_seen_at.
const char* const BILL_OWED =
    "UPDATE vouchers SET minutes_used = minutes_used + 1, last_seen_at = ?, billed_at = ? "
    "WHERE code=? AND status='active' AND COALESCE(billed_at, last_seen_at) IS NOT ?";
// Binds the time before the code. manual_pause is left as it is; connect clears it, so a voucher
// paused here after a connect can be picked up by resume.
const char* const PAUSE =
    "UPDATE vouchers SET status='paused', last_seen_at=? WHERE code=? AND status='active'";
// A pause stops the billing of minutes but does not move expires_at, so a voucher can run out of
// validity while paused.
const char* const EXPIRE_PAUSED =
    "UPDATE vouchers SET status='expired' WHERE code=? AND status='paused' AND expires_at <= ?";
// Before the first connect, expires_at is the deadline stored with the unused voucher; the first
// connect replaces it with one counted from that moment.
const char* const EXPIRE_PENDING =
    "UPDATE vouchers SET status='expired' WHERE code=? AND status='pending' AND expires_at < ?";
}  // namespace pass_sql

// The row starts without a device, since mac is filled in by connect; the buyer's address and MAC
// go into columns of their own. The coin count is bound twice, as paid_pesos and as paid_coins.
void issue_vend(SQLite::Database& conn, const NewVoucher& v, const std::string& rate_combo_json,
                std::int64_t coins, const std::string& buyer_ip,
                const std::optional<std::string>& buyer_mac) {
  db::statement(conn,
                "INSERT INTO vouchers (code, mac, minutes_total, minutes_used, validity_minutes, "
                "shelf_life_minutes, created_at, expires_at, status, source, rate_combo_json, "
                "paid_pesos, paid_coins, buyer_ip, buyer_mac) "
                "VALUES (?, '', ?, 0, ?, ?, ?, ?, 'pending', 'vend', ?, ?, ?, ?, ?)",
                v.code, v.minutes_total, v.validity_minutes, v.shelf_life_minutes, v.created_at,
                v.expires_at, rate_combo_json, coins, coins, buyer_ip, buyer_mac)
      .exec();
}

// An operator's voucher records only pesos: paid_coins is 0 and there is no rate combination.
void issue_by_operator(SQLite::Database& conn, const NewVoucher& v, const std::string& source,
                       std::int64_t paid_pesos) {
  db::statement(conn,
                "INSERT INTO vouchers(code, mac, minutes_total, minutes_used, validity_minutes, "
                "shelf_life_minutes, created_at, expires_at, status, source, rate_combo_json, "
                "paid_pesos, paid_coins) VALUES (?, '', ?, 0, ?, ?, ?, ?, 'pending', ?, NULL, ?, "
                "0)",
                v.code, v.minutes_total, v.validity_minutes, v.shelf_life_minutes, v.created_at,
                v.expires_at, source, paid_pesos)
      .exec();
}

// The source 'esp' matters later, because expire_for_board touches only rows that carry it. The
// returned row id is the kind of key that set_by_board and expire_for_board take.
std::int64_t issue_for_board(SQLite::Database& conn, const NewVoucher& v, std::int64_t vlan,
                             std::int64_t coins) {
  db::statement(conn,
                "INSERT INTO vouchers ( code, mac, minutes_total, minutes_used, validity_minutes, "
                "shelf_life_minutes, created_at, expires_at, status, source, source_vlan, "
                "rate_combo_json, paid_pesos, paid_coins) VALUES (?, '', ?, 0, ?, ?, ?, ?, "
                "'pending', 'esp', ?, NULL, ?, ?)",
                v.code, v.minutes_total, v.validity_minutes, v.shelf_life_minutes, v.created_at,
                v.expires_at, vlan, coins, coins)
      .exec();
  // The id belongs to the last insert on this connection, so it must be read before another insert
  // runs on it.
  return conn.getLastInsertRowid();
}

// Starts or continues a voucher in one conditional update. The WHERE clause repeats what the
// caller saw when it read the row, so if another writer changed those values in between, no row
// matches and the result is empty instead of overwriting that change.
std::optional<Terms> connect(SQLite::Database& conn, const Seen& seen, const std::string& mac,
                             const std::string& ip, std::int64_t now) {
  const bool first = !seen.first_used_at;
  const bool active = seen.status == "active";
  std::string sql =
      "UPDATE vouchers SET status='active', manual_pause=0, mac=?, client_ip=?, last_seen_at=?";
  // A validity of 0 lasts as long as the minutes: a row sold with 0 before that rule would
  // otherwise reach its deadline at the very connect that starts it.
  if (first) {
    // Example: a first connect at 1000 with validity 0 and 30 minutes gives 1000 + 60 * 30 = 2800;
    // with a validity of 120 it gives 8200.
    sql += ", first_used_at=?, expires_at=? + 60 * CASE WHEN validity_minutes > 0 THEN "
           "validity_minutes ELSE minutes_total END";
  }
  // Time must be left on both counts, the deadline and the minutes. On a first connect this tests
  // the old deadline, because WHERE sees the row before the update.
  sql += " WHERE code=? AND status=? AND expires_at>? AND minutes_total>minutes_used";
  // Only one first connect can start the clock; a second one finds first_used_at set and matches
  // nothing.
  if (first) sql += " AND first_used_at IS NULL AND expires_at=? AND validity_minutes=?";
  // An active voucher moves to another device only while it is still on the device the caller saw.
  if (active) sql += " AND mac=?";
  // RETURNING gives the values after the update, so the caller receives the new deadline without a
  // second read.
  sql += " RETURNING minutes_total, minutes_used, validity_minutes, expires_at";
  SQLite::Statement update(conn, sql);
  int index = 0;
  // Values are bound by position, so the calls below must follow the order of the placeholders,
  // with the same conditions that added them to the SQL.
  const auto bind = [&](const auto& value) { db::bind_one(update, ++index, value); };
  bind(mac);
  bind(ip);
  bind(now);
  if (first) {
    // Bound twice: once for first_used_at, once as the base of the new deadline.
    bind(now);
    bind(now);
  }
  bind(seen.code);
  bind(seen.status);
  bind(now);
  if (first) {
    bind(seen.expires_at);
    bind(seen.validity_minutes);
  }
  if (active) bind(seen.mac);
  if (!update.executeStep()) return std::nullopt;
  return Terms{update.getColumn(0).getInt64(), update.getColumn(1).getInt64(),
               update.getColumn(2).getInt64(), update.getColumn(3).getInt64()};
}

// Clears manual_pause, so that resume may bring these vouchers back. Only the stored MAC is
// lower-cased in the comparison, so the argument must already be lower case.
void pause_for_other_session(SQLite::Database& conn, const std::string& mac,
                             const std::string& keep_code, std::int64_t now) {
  db::statement(conn,
                "UPDATE vouchers SET status='paused', manual_pause=0, last_seen_at=? "
                "WHERE lower(mac)=? AND status='active' AND code != ?",
                now, mac, keep_code)
      .exec();
}

// Sets manual_pause, which keeps resume away until a connect clears it. Returns the number of
// vouchers paused.
std::int64_t pause_by_customer(SQLite::Database& conn, const std::string& mac, std::int64_t now) {
  return db::statement(conn,
                       "UPDATE vouchers SET status = 'paused', manual_pause = 1, "
                       "last_seen_at = ? WHERE mac = ? AND status = 'active'",
                       now, mac)
      .exec();
}

// Turns an automatic pause into a held one, so that resume no longer applies to it.
void hold_paused(SQLite::Database& conn, const std::string& mac) {
  db::statement(conn,
                "UPDATE vouchers SET manual_pause = 1 WHERE lower(mac) = ? AND status = 'paused' "
                "AND manual_pause = 0",
                mac)
      .exec();
}

bool resume(SQLite::Database& conn, const std::string& code, const std::string& ip,
            std::int64_t now) {
  // An empty address is bound as null, so COALESCE keeps the stored one. The result is false when
  // the voucher is not paused or is held by manual_pause.
  return db::statement(conn,
                       "UPDATE vouchers SET status='active', client_ip=COALESCE(?, client_ip), "
                       "last_seen_at=? WHERE code=? AND status='paused' AND manual_pause=0",
                       ip.empty() ? std::nullopt : std::optional(ip), now, code)
             .exec() != 0;
}

bool extend_by_coins(SQLite::Database& conn, const std::string& code, const Totals& next,
                     std::int64_t now) {
  // The bound figures are new totals, not additions. ?6 is the new paid_coins, while paid_coins on
  // the right is still the old one, so slot_coins grows by the difference: from 2, with paid_coins
  // going from 5 to 8, it becomes 5. The plain placeholder after it counts on from the highest
  // number and takes the code as the seventh value.
  return db::statement(conn,
                       "UPDATE vouchers SET minutes_total = ?, validity_minutes = ?, "
                       "expires_at = ?, last_seen_at = ?, paid_pesos = ?, paid_coins = ?, "
                       "slot_coins = slot_coins + ?6 - paid_coins "
                       "WHERE code = ? AND status = 'active'",
                       next.minutes_total, next.validity_minutes, next.expires_at, now,
                       next.paid_pesos, next.paid_coins, code)
             .exec() == 1;
}

// The caller passes the status it saw; if the voucher has changed status since, nothing is written
// and the result is false. Coin counts and last_seen_at stay untouched.
bool extend_by_operator(SQLite::Database& conn, const std::string& code,
                        const std::string& seen_status, const Totals& next) {
  return db::statement(conn,
                       "UPDATE vouchers SET minutes_total = ?, validity_minutes = ?, "
                       "expires_at = ?, paid_pesos = ? WHERE code = ? AND status = ?",
                       next.minutes_total, next.validity_minutes, next.expires_at, next.paid_pesos,
                       code, seen_status)
             .exec() == 1;
}

// Replaces the totals whatever the status, and an unknown row id changes nothing without notice.
void set_by_board(SQLite::Database& conn, std::int64_t rowid, const Totals& next) {
  db::statement(conn,
                "UPDATE vouchers SET minutes_total=?, validity_minutes=?, "
                "expires_at=?, paid_pesos=?, paid_coins=? WHERE rowid=?",
                next.minutes_total, next.validity_minutes, next.expires_at, next.paid_pesos,
                next.paid_coins, rowid)
      .exec();
}

// Expects a lower-case MAC. The count includes rows that already had this address, since SQLite
// counts matched rows.
int record_address(SQLite::Database& conn, const std::string& mac, const std::string& ip) {
  return db::statement(conn,
                       "UPDATE vouchers SET client_ip = ? WHERE lower(mac) = ? AND "
                       "status = 'active'",
                       ip, mac)
      .exec();
}

// False for an unknown code and for a voucher already expired or revoked, so a second call reports
// false.
bool revoke(SQLite::Database& conn, const std::string& code, std::int64_t now) {
  return db::statement(conn,
                       "UPDATE vouchers SET status='revoked', last_seen_at=? "
                       "WHERE code=? AND status IN ('pending','active','paused')",
                       now, code)
             .exec() == 1;
}

// A revoked voucher stays revoked and is not relabelled as expired.
void expire_for_board(SQLite::Database& conn, std::int64_t rowid) {
  db::statement(conn,
                "UPDATE vouchers SET status='expired' WHERE rowid=? AND "
                "source='esp' AND status NOT IN ('expired','revoked')",
                rowid)
      .exec();
}

int shift_deadlines(SQLite::Database& conn, std::int64_t step_s) {
  // Limits the update to deadlines within this range, both ends included; rows outside it keep
  // theirs. With a step of 3600, a deadline of 10000 inside the range becomes 13600, and a
  // negative step moves it back.
  const saturating::Shiftable range = saturating::shiftable_by(step_s);
  return db::statement(conn,
                       "UPDATE vouchers SET expires_at = expires_at + ? WHERE status IN "
                       "('pending', 'active', 'paused') AND expires_at BETWEEN ? AND ?",
                       step_s, range.lowest, range.highest)
      .exec();
}

}  // namespace taluvex::voucher_life
