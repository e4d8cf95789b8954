// Every change of a voucher's status and times, as the transitions the programs make: the row
// is issued pending, connected (active), paused, resumed, extended, billed, revoked and expired
// here and nowhere else. Each transition's WHERE repeats the state it was decided from, so a
// double click, two requests at once or a pass racing a customer changes the row at most once:
// a transition that finds the row changed meanwhile takes nothing and says so in its result.
//
// A paused voucher keeps its time: a pause stops the billing of minutes, never the validity
// deadline, and the session pass expires a paused row once that deadline passes. A pause by
// the customer (manual_pause 1) is left for the code to be entered again; a pause the box made
// (a departed device, or another session of the device taking over) may be resumed by MAC.
//
// Everything runs on the caller's connection inside the caller's transaction, which decides
// what commits together (a sale, a grant, a stored session); database errors reach the caller.
#pragma once

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <optional>
#include <string>

namespace taluvex::voucher_life {

// ---- issue: a new row, pending until its first connect, lapsing at expires_at unused.

struct NewVoucher {
  std::string code;
  std::int64_t minutes_total = 0;
  std::int64_t validity_minutes = 0;
  std::int64_t shelf_life_minutes = 0;
  std::int64_t created_at = 0;
  std::int64_t expires_at = 0;  // the shelf deadline
};

// Bought at the box's coin slot (source "vend"): paid as many pesos as coins.
void issue_vend(SQLite::Database& conn, const NewVoucher& v, const std::string& rate_combo_json,
                std::int64_t coins, const std::string& buyer_ip,
                const std::optional<std::string>& buyer_mac);

// Made by the operator (source "custom" or a batch's): no coins, paid_pesos as given.
void issue_by_operator(SQLite::Database& conn, const NewVoucher& v, const std::string& source,
                       std::int64_t paid_pesos);

// Minted by a sub-vendo board for the central pool (source "esp"); the new row's rowid.
std::int64_t issue_for_board(SQLite::Database& conn, const NewVoucher& v, std::int64_t vlan,
                             std::int64_t coins);

// ---- connect: the code entered on a device.

// The row as the caller read and checked it.
struct Seen {
  std::string code;
  std::string status;
  std::string mac;
  std::optional<std::int64_t> first_used_at;
  std::int64_t expires_at = 0;
  std::int64_t validity_minutes = 0;
};

// The terms the row holds once connected.
struct Terms {
  std::int64_t minutes_total = 0;
  std::int64_t minutes_used = 0;
  std::int64_t validity_minutes = 0;
  std::int64_t expires_at = 0;
};

// Active on mac at ip, manual pause cleared. Only the row as it was seen is written, with time
// left: one revoked, taken by another device or used up meanwhile is not, and none comes back.
// The first connect starts the validity clock (expires_at = now + validity) and misses when the
// deadline or the validity seen changed; a later one leaves the deadline alone, so an extension
// or a board's change made meanwhile stays.
std::optional<Terms> connect(SQLite::Database& conn, const Seen& seen, const std::string& mac,
                             const std::string& ip, std::int64_t now);

// ---- pause and resume.

// Another session of the device turned active: its other active vouchers are paused as a
// disconnect pauses them, so MAC auto-reconnect may bring them back.
void pause_for_other_session(SQLite::Database& conn, const std::string& mac,
                             const std::string& keep_code, std::int64_t now);

// The customer's Pause: every active voucher of the device, marked so that MAC auto-reconnect
// leaves it paused. The number of rows paused.
std::int64_t pause_by_customer(SQLite::Database& conn, const std::string& mac, std::int64_t now);

// The customer asked to be offline: the device's vouchers a disconnect paused are held as a
// Pause holds them.
void hold_paused(SQLite::Database& conn, const std::string& mac);

// MAC auto-reconnect: true when the voucher was still paused by a disconnect (a Pause, or a
// connect by code, in between misses). The recorded address stays when ip is empty.
bool resume(SQLite::Database& conn, const std::string& code, const std::string& ip,
            std::int64_t now);

// ---- extend and the board's changes.

struct Totals {
  std::int64_t minutes_total = 0;
  std::int64_t validity_minutes = 0;
  std::int64_t expires_at = 0;
  std::int64_t paid_pesos = 0;
  std::int64_t paid_coins = 0;
};

// Coins dropped at the box's own slot on an active voucher (the coins next adds to paid_coins
// are also its slot_coins); false when it is no longer active.
bool extend_by_coins(SQLite::Database& conn, const std::string& code, const Totals& next,
                     std::int64_t now);

// The operator's extension (paid_coins untouched); false when the status seen changed.
bool extend_by_operator(SQLite::Database& conn, const std::string& code,
                        const std::string& seen_status, const Totals& next);

// A board's user/set on a centralized voucher, whatever its status.
void set_by_board(SQLite::Database& conn, std::int64_t rowid, const Totals& next);

// ---- the address a device's active vouchers name; the number of rows that now do.
int record_address(SQLite::Database& conn, const std::string& mac, const std::string& ip);

// ---- revoke and expire by request.

// The operator's revoke of a pending, active or paused voucher; false when it was none of them.
bool revoke(SQLite::Database& conn, const std::string& code, std::int64_t now);

// A board's user/remove: its centralized voucher, unless expired or revoked already.
void expire_for_board(SQLite::Database& conn, std::int64_t rowid);

// ---- the wall clock stepped: the deadlines of the vouchers still in use (the shelf deadline of
// a pending one, the validity deadline of an active or paused one) were taken on the old clock
// and move by the step, so that a voucher keeps the validity it was sold with. The number of
// rows moved.
int shift_deadlines(SQLite::Database& conn, std::int64_t step_s);

// ---- the session pass's transitions.
//
// The pass runs thousands of them in one transaction through its own updater, which prepares
// each statement once: `run(sql, values...)` executes and answers whether a row changed. Each
// statement repeats the status the pass decided from and its deciding condition.
namespace pass_sql {
extern const char* const EXPIRE_VALIDITY;
extern const char* const EXPIRE_USAGE;
extern const char* const EXPIRE_NO_TIME_LEFT;
extern const char* const BILL;
extern const char* const BILL_OWED;
extern const char* const PAUSE;
extern const char* const EXPIRE_PAUSED;
extern const char* const EXPIRE_PENDING;
}  // namespace pass_sql

// Active past its validity deadline (expires_at <= now).
template <typename Run>
bool expire_past_validity(Run& run, const std::string& code, std::int64_t now) {
  return run(pass_sql::EXPIRE_VALIDITY, code, now);
}

// Active with every minute used.
template <typename Run>
bool expire_used_up(Run& run, const std::string& code) {
  return run(pass_sql::EXPIRE_USAGE, code);
}

// A departed device's active voucher with no time left: used up, or its deadline before
// `deadline` (the pass's now plus its pause margin).
template <typename Run>
bool expire_no_time_left(Run& run, const std::string& code, std::int64_t deadline) {
  return run(pass_sql::EXPIRE_NO_TIME_LEFT, code, deadline);
}

// One minute of a present device, stamped now.
template <typename Run>
bool bill_minute(Run& run, const std::string& code, std::int64_t now) {
  return run(pass_sql::BILL, now, now, code);
}

// The minute an unfinished billing at `owed` left, unless that billing stamped the voucher
// (billed_at), whatever wrote its last_seen_at since.
template <typename Run>
bool bill_owed_minute(Run& run, const std::string& code, std::int64_t owed) {
  return run(pass_sql::BILL_OWED, owed, owed, code, owed);
}

// A departed device's active voucher with time left: paused, resumable by MAC.
template <typename Run>
bool pause_departed(Run& run, const std::string& code, std::int64_t now) {
  return run(pass_sql::PAUSE, now, code);
}

// Paused past its validity deadline.
template <typename Run>
bool expire_paused(Run& run, const std::string& code, std::int64_t now) {
  return run(pass_sql::EXPIRE_PAUSED, code, now);
}

// Pending, never connected, past its shelf deadline.
template <typename Run>
bool expire_pending(Run& run, const std::string& code, std::int64_t now) {
  return run(pass_sql::EXPIRE_PENDING, code, now);
}

}  // namespace taluvex::voucher_life
