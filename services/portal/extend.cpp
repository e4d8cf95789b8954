/*
 * Turns the coins counted since a session began into time on a voucher. `start` reserves the slot
 * and then fixes the voucher code and the coin count at that moment; `done` claims that session,
 * has the slot powered off, subtracts the stored count from the current one and passes the
 * difference to `credit`. `credit` works in a single write transaction: it extends the voucher,
 * sells new ones through `to_new_voucher`, or returns unsettled with nothing written. The firewall
 * is touched only after the commit, so the database decides what was paid for.
 */
#include "portal/extend.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/chrono.h>

#include <ctime>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/access/coin_link.hpp"
#include "common/access/voucher.hpp"
#include "common/access/voucher_life.hpp"
#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "common/base/text.hpp"
#include "common/firewall/nft.hpp"
#include "common/records/sale_records.hpp"
#include "portal/abuse_use.hpp"
#include "portal/extend_math.hpp"
#include "portal/paying.hpp"
#include "portal/portal.hpp"
#include "portal/rates.hpp"
#include "portal/session.hpp"
#include "portal/stored_sessions.hpp"
#include "portal/vend.hpp"

namespace taluvex::portal::extend {

namespace {

struct VoucherRow {
  std::string code;
  std::string mac;
  VoucherTotals totals;
  std::string status;
};

// None when no row has the code; the caller then sells new vouchers for the coins.
std::optional<VoucherRow> read_voucher(SQLite::Database& conn, const std::string& code) {
  SQLite::Statement q(conn,
                      "SELECT code, mac, minutes_total, minutes_used, validity_minutes, "
                      "created_at, expires_at, status, paid_pesos, paid_coins FROM vouchers "
                      "WHERE code = ?");
  q.bind(1, code);
  if (!q.executeStep()) return std::nullopt;
  // Columns are read by position, so the SELECT list and these indexes must change together.
  // Status is column 7 but comes last here, because the struct keeps it after the totals. The two
  // paid columns may be NULL and stay optional until `extend_totals` counts them as 0.
  return VoucherRow{
      q.getColumn(0).getString(),
      q.getColumn(1).getString(),
      {q.getColumn(2).getInt64(), q.getColumn(3).getInt64(), q.getColumn(4).getInt64(),
       q.getColumn(5).getInt64(), q.getColumn(6).getInt64(), db::optional_int(q.getColumn(8)),
       db::optional_int(q.getColumn(9))},
      q.getColumn(7).getString()};
}

// A deadline too far out for the calendar, or for a 32-bit time_t (where it would wrap into
// another date), is written as its number.
std::string local_time(std::int64_t unix_seconds) {
  if (!std::in_range<std::time_t>(unix_seconds)) return std::to_string(unix_seconds);
  try {
    return fmt::format("{:%Y-%m-%d %H:%M:%S}",
                       fmt::localtime(static_cast<std::time_t>(unix_seconds)));
  } catch (const fmt::format_error&) {
    return std::to_string(unix_seconds);
  }
}

// The voucher to extend is gone or no longer active: the coins buy new vouchers instead, in
// the transaction that found it so, and the refusal carries them.
Credit to_new_voucher(SQLite::Database& conn, SQLite::Transaction& txn, const Buyer& buyer,
                      std::int64_t coins, std::int64_t now,
                      const std::optional<std::string>& tlx_id, JsonAnswer refusal,
                      const std::function<void()>& settled) {
  const std::vector<VendVoucher> vouchers = insert_vend_vouchers(conn, coins, buyer, now, tlx_id);
  // Returning before the commit rolls the transaction back, so the stored session stays and the
  // coins can still be settled later.
  if (vouchers.empty()) return {paying::no_combo(coins), false};
  // Removed in the same commit as the sale: a stored session that outlived it could have the same
  // coins credited twice.
  stored_sessions::forget_in(conn, ExtendSession::KIND, buyer.ip);
  txn.commit();
  settled();
  log_vend_sales(vouchers, buyer.ip);
  // The answer keeps its 404 or 409 status although the sale went through; the vouchers in its
  // body and the true below tell the caller that the coins are spent.
  put_vouchers(refusal.body, vouchers);
  return {std::move(refusal), true};
}

// Runs after the extension is committed, so a firewall error is only logged: the customer keeps
// the added time even if the presence window was not renewed.
void refresh_presence(const std::string& mac) {
  try {
    nft::refresh_authorized_mac(mac, PRESENCE_WINDOW_SECS);
    logger()->info("refreshed nftables presence window for {} after extend: {}s", mac,
                   PRESENCE_WINDOW_SECS);
  } catch (const nft::NftError& e) {
    logger()->warn("nft refresh failed (DB updated, firewall may lag): {}", e.what());
  }
}

}  // namespace

Credit credit(const Buyer& buyer, const ExtendSession& session, std::int64_t coins,
              std::span<const voucher::Rate> rates, std::int64_t now,
              const std::function<void()>& settled) {
  // Fetched before the transaction begins, so the write lock is not held during the lookup; every
  // sale booked below gets the same identifier.
  const std::optional<std::string> tlx_id = sale_records::identifier_for_sale();
  SQLite::Database conn = db::open_db();
  // The write lock is taken before the voucher is read, so no other connection can change the row
  // between the status check and the update.
  SQLite::Transaction txn = db::begin_immediate(conn);
  const std::optional<VoucherRow> row = read_voucher(conn, session.voucher_code);
  if (!row) {
    return to_new_voucher(conn, txn, buyer, coins, now, tlx_id,
                          error_answer(404, "voucher no longer exists"), settled);
  }
  if (row->status != "active") {
    return to_new_voucher(conn, txn, buyer, coins, now, tlx_id,
                          error_answer(409, "voucher is " + row->status + ", cannot extend"),
                          settled);
  }
  // One combination prices at most MAX_COINS_PER_TX coins: those go onto the voucher, the
  // rest (coins that came as the slot was switched off at the limit) make vouchers of their
  // own, each paid what it was priced from.
  const std::int64_t credited = std::min(coins, voucher::MAX_COINS_PER_TX);
  const voucher::RateCombo combo = voucher::compute_extend(credited, rates);
  // Judged on the credited coins alone. Nothing has been written yet, and the session keeps its
  // coins.
  if (combo.total_minutes <= 0) {
    logger()->warn("extend for {}: {} coins buy no combo on this ladder", row->code, coins);
    return {paying::no_combo(coins), false};
  }
  const Extension e = extend_totals(row->totals, credited, combo, now);
  // False means the row was not updated. The throw leaves the transaction uncommitted, so no sale
  // is booked for time that was never added.
  if (!voucher_life::extend_by_coins(conn, row->code,
                                     {e.new_minutes_total, e.new_validity_minutes, e.new_expires_at,
                                      e.new_paid_pesos, e.new_paid_coins},
                                     now)) {
    throw std::runtime_error("voucher " + row->code + " changed meanwhile");
  }
  // Books the credited coins, not all the inserted ones; the surplus is booked with its own
  // vouchers. If the limit were 100, 130 coins would book 100 here and leave 30 for the vouchers
  // below.
  sale_records::append_with_purchase(conn,
                                     {.code = row->code,
                                      .paid_pesos = credited,
                                      .minutes = e.added_minutes,
                                      .kind = "extend",
                                      .ts_unix = now},
                                     tlx_id);
  std::vector<VendVoucher> more;
  if (coins > credited) {
    more = insert_vend_vouchers(conn, coins - credited, buyer, now, tlx_id);
    // A surplus that buys nothing undoes the extension above as well, since nothing is committed:
    // the coins are settled together or not at all, and the message names the full count.
    if (more.empty()) return {paying::no_combo(coins), false};
  }
  stored_sessions::forget_in(conn, ExtendSession::KIND, buyer.ip);
  txn.commit();
  // Nothing after the commit can open the session again for a second credit.
  settled();

  log_vend_sales(more, buyer.ip);
  logger()->info(
      "extended voucher {}: +{} min for {} coins ({}{}), totals now {} min total / valid until {}",
      row->code, e.added_minutes, credited, combo.summary.empty() ? "no combo" : combo.summary,
      combo.coins_forfeited != 0 ? ", " + std::to_string(combo.coins_forfeited) + " forfeited"
                                 : std::string(),
      e.new_minutes_total, local_time(e.new_expires_at));
  const std::string mac = text::lower(row->mac);
  std::int64_t window = 0;
  // The window stays 0, and is reported as such, when the voucher has no MAC or no time left. With
  // minutes remaining, `extend_totals` has already put the deadline after `now`.
  if (!mac.empty() && e.new_minutes_remaining > 0 && e.new_expires_at - now > 0) {
    window = PRESENCE_WINDOW_SECS;
    refresh_presence(mac);
  }
  JsonAnswer answer{
      200,
      {{"ok", true}, {"voucher", done_answer_voucher(row->code, credited, e, combo, window)}}};
  if (!more.empty()) answer.body["more_vouchers"] = vend_answers(more);
  return {std::move(answer), true};
}

JsonAnswer start(CoinSlot& slot, Client& client) {
  if (!client.has_address()) return error_answer(400, "client IP unknown");
  if (std::optional<JsonAnswer> locked = abuse_lock_check(client)) return *locked;
  const std::string& ip = client.ip();
  const std::int64_t now = clock::now_unix();
  // The slot is reserved with an empty session before the database is read, so two callers cannot
  // both prepare one; the real session follows in `give_slot`.
  const CoinSlot::Reservation r = slot.reserve(ip, ExtendSession{}, now);
  std::optional<ExtendSession> kept;
  // A caller who already holds the slot gets the earlier session back with its old baseline, so
  // coins inserted before a repeated start still count.
  if (r.outcome == CoinSlot::Reservation::Outcome::reopened) kept = slot.find<ExtendSession>(ip);
  // Reopened without a session to find means it ended between the two calls, and is answered like
  // a slot held by someone else.
  if (r.outcome == CoinSlot::Reservation::Outcome::busy ||
      (r.outcome == CoinSlot::Reservation::Outcome::reopened && !kept)) {
    logger()->info("extend/start by {} blocked: slot held by {}", ip,
                   r.holder.empty() ? ip : r.holder);
    return paying::slot_busy();
  }

  std::optional<Reserved<ExtendSession>> reserved;
  if (!kept) {
    // Only a fresh reservation gets this guard; a reopened session reaches `give_slot` with
    // `reserved` empty.
    reserved.emplace(slot, ip);
    const std::optional<std::string>& mac = client.mac();
    if (!mac || mac->empty()) return error_answer(400, "could not determine your device's MAC");
    std::optional<session::VoucherRow> row;
    std::int64_t baseline = 0;
    try {
      row = session::newest_active_voucher(*mac);
      // `done` counts from here: with a baseline of 120 and a later count of 135, the session has
      // 15 coins.
      baseline = settled_coin_count();
    } catch (const std::exception& e) {
      logger()->error("extend_start db error: {}", e.what());
      return error_answer(500, "db error");
    }
    if (!row) return error_answer(404, "no active voucher to extend");
    kept = ExtendSession{row->code, now, baseline, mac, 0, {}};
  }
  if (std::optional<JsonAnswer> refused = paying::give_slot(slot, ip, reserved, *kept)) {
    return *refused;
  }
  logger()->info("extend session START for {} (voucher={}, baseline={} events)", ip,
                 kept->voucher_code, kept->baseline_event_count);
  return {200, {{"ok", true}, {"voucher_code", kept->voucher_code}}};
}

JsonAnswer done(CoinSlot& slot, Client& client) {
  const std::string& ip = client.ip();
  const CoinSlot::Claim<ExtendSession> claim = slot.claim<ExtendSession>(ip);
  std::optional<Claimed<ExtendSession>> claimed;
  if (claim.session) claimed.emplace(slot, ip);
  // Comes before the coins are counted, and before the check for a session, so it runs even when
  // there is nothing to settle.
  paying::power_off_after(claim, "coin IPC slot_off failed on extend done: {}");
  if (!claim.session) return error_answer(400, "no extend session");
  try {
    const std::int64_t coins = settled_coin_count() - claim.session->baseline_event_count;
    // An empty session is closed for good, its stored row first, and counts toward the device's
    // lock for empty attempts.
    if (coins <= 0) {
      stored_sessions::forget(ExtendSession::KIND, ip);
      claimed->finish();
      abuse_record_empty(client);
      return error_answer(400, "no coins inserted");
    }
    // Real coins clear the empty attempts even if the credit below then fails.
    abuse_reset(client);
    const std::vector<voucher::Rate> rates = load_rates();
    if (rates.empty()) return error_answer(500, "no rates configured");
    // The buyer's MAC is the one saved at start, not looked up again. The callback finishes the
    // claim only once `credit` has committed; on an unsettled result it is not called.
    return credit({ip, claim.session->mac}, *claim.session, coins, rates, clock::now_unix(),
                  [&] { claimed->finish(); })
        .answer;
  } catch (const CoinsUnstored& e) {
    return paying::coins_unstored(ExtendSession::KIND, ip, e);
  } catch (const std::exception& e) {
    logger()->error("extend_done failed: {}", e.what());
    return error_answer(500, "internal error");
  }
}

// Nothing is counted or credited on this path.
JsonAnswer cancel(CoinSlot& slot, Client& client) {
  return paying::cancel_session<ExtendSession>(
      slot, client,
      {"coin IPC slot_off failed on extend cancel: {}", "no active extend session", false});
}

void add_routes(web::App& app) {
  app.post("/api/extend/start", paying::json_route(start));
  app.post("/api/extend/done", paying::json_route(done));
  app.post("/api/extend/cancel", paying::json_route(cancel));
}

}  // namespace taluvex::portal::extend
