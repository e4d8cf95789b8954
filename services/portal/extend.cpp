#include "portal/extend.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/chrono.h>

#include <ctime>
#include <exception>
#include <stdexcept>
#include <vector>

#include "common/access/coin_link.hpp"
#include "common/access/voucher.hpp"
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
#include "portal/vend.hpp"

namespace taluvex::portal::extend {

namespace {

struct VoucherRow {
  std::string code;
  std::string mac;
  VoucherTotals totals;
  std::string status;
};

std::optional<VoucherRow> read_voucher(SQLite::Database& conn, const std::string& code) {
  SQLite::Statement q(conn,
                      "SELECT code, mac, minutes_total, minutes_used, validity_minutes, "
                      "created_at, expires_at, status, paid_pesos, paid_coins FROM vouchers "
                      "WHERE code = ?");
  q.bind(1, code);
  if (!q.executeStep()) return std::nullopt;
  return VoucherRow{
      q.getColumn(0).getString(),
      q.getColumn(1).getString(),
      {q.getColumn(2).getInt64(), q.getColumn(3).getInt64(), q.getColumn(4).getInt64(),
       q.getColumn(5).getInt64(), q.getColumn(6).getInt64(), db::optional_int(q.getColumn(8)),
       db::optional_int(q.getColumn(9))},
      q.getColumn(7).getString()};
}

std::string local_time(std::int64_t unix_seconds) {
  return fmt::format("{:%Y-%m-%d %H:%M:%S}",
                     fmt::localtime(static_cast<std::time_t>(unix_seconds)));
}

// What an end did with the coins: settled once they are committed to a voucher, the one
// extended or a new one; else the session keeps them.
struct Credit {
  JsonAnswer answer;
  bool settled = false;
};

// The voucher to extend is gone or no longer active: the coins buy a new voucher instead, in
// the transaction that found it so, and the refusal carries it.
Credit to_new_voucher(SQLite::Database& conn, SQLite::Transaction& txn, const std::string& ip,
                      std::int64_t coins, std::int64_t now, JsonAnswer refusal) {
  const std::optional<VendVoucher> v = insert_vend_voucher(conn, coins, now);
  if (!v) return {paying::no_combo(coins), false};
  txn.commit();
  record_vend_sale(*v, coins, ip);
  refusal.body["voucher"] = vend_answer(*v);
  return {std::move(refusal), true};
}

void refresh_presence(const std::string& mac) {
  try {
    nft::refresh_authorized_mac(mac, PRESENCE_WINDOW_SECS);
    logger()->info("refreshed nftables presence window for {} after extend: {}s", mac,
                   PRESENCE_WINDOW_SECS);
  } catch (const nft::NftError& e) {
    logger()->warn("nft refresh failed (DB updated, firewall may lag): {}", e.what());
  }
}

// The coins (> 0) onto the session's voucher. Throws on a database failure, with nothing
// written.
Credit credit(const std::string& ip, const ExtendSession& session, std::int64_t coins,
              std::span<const voucher::Rate> rates, std::int64_t now) {
  SQLite::Database conn = db::open_db();
  SQLite::Transaction txn = db::begin_immediate(conn);
  const std::optional<VoucherRow> row = read_voucher(conn, session.voucher_code);
  if (!row) {
    return to_new_voucher(conn, txn, ip, coins, now, error_answer(404, "voucher no longer exists"));
  }
  if (row->status != "active") {
    return to_new_voucher(conn, txn, ip, coins, now,
                          error_answer(409, "voucher is " + row->status + ", cannot extend"));
  }
  const voucher::RateCombo combo = voucher::compute_extend(coins, rates);
  if (combo.total_minutes <= 0) {
    logger()->warn("extend for {}: {} coins buy no combo on this ladder", row->code, coins);
    return {paying::no_combo(coins), false};
  }
  const Extension e = extend_totals(row->totals, coins, combo, now);
  SQLite::Statement update(conn,
                           "UPDATE vouchers SET minutes_total = ?, validity_minutes = ?, "
                           "expires_at = ?, last_seen_at = ?, paid_pesos = ?, paid_coins = ? "
                           "WHERE code = ? AND status = 'active'");
  db::bind_all(update, e.new_minutes_total, e.new_validity_minutes, e.new_expires_at, now,
               e.new_paid_pesos, e.new_paid_coins, row->code);
  if (update.exec() != 1) throw std::runtime_error("voucher " + row->code + " changed meanwhile");
  txn.commit();

  sale_records::append({.code = row->code,
                        .paid_pesos = coins,
                        .minutes = e.added_minutes,
                        .kind = "extend",
                        .ts_unix = now});
  logger()->info(
      "extended voucher {}: +{} min for {} coins ({}{}), totals now {} min total / valid until {}",
      row->code, e.added_minutes, coins, combo.summary.empty() ? "no combo" : combo.summary,
      combo.coins_forfeited != 0 ? ", " + std::to_string(combo.coins_forfeited) + " forfeited"
                                 : std::string(),
      e.new_minutes_total, local_time(e.new_expires_at));
  const std::string mac = text::lower(row->mac);
  std::int64_t window = 0;
  if (!mac.empty() && e.new_minutes_remaining > 0 && e.new_expires_at - now > 0) {
    window = PRESENCE_WINDOW_SECS;
    refresh_presence(mac);
  }
  return {
      {200, {{"ok", true}, {"voucher", done_answer_voucher(row->code, coins, e, combo, window)}}},
      true};
}

}  // namespace

JsonAnswer start(CoinSlot& slot, Client& client) {
  if (!client.has_address()) return error_answer(400, "client IP unknown");
  if (std::optional<JsonAnswer> locked = abuse_lock_check(client)) return *locked;
  const std::string& ip = client.ip();
  const CoinSlot::Reservation r = slot.reserve(ip, ExtendSession{}, clock::now_unix());
  std::optional<ExtendSession> kept;
  if (r.outcome == CoinSlot::Reservation::Outcome::reopened) kept = slot.find<ExtendSession>(ip);
  if (r.outcome == CoinSlot::Reservation::Outcome::busy ||
      (r.outcome == CoinSlot::Reservation::Outcome::reopened && !kept)) {
    logger()->info("extend/start by {} blocked: slot held by {}", ip,
                   r.holder.empty() ? ip : r.holder);
    return paying::slot_busy();
  }

  std::optional<Reserved<ExtendSession>> reserved;
  if (!kept) {
    reserved.emplace(slot, ip);
    const std::optional<std::string>& mac = client.mac();
    if (!mac || mac->empty()) return error_answer(400, "could not determine your device's MAC");
    std::optional<session::VoucherRow> row;
    std::int64_t baseline = 0;
    try {
      row = session::newest_active_voucher(*mac);
      baseline = coin_event_count();
    } catch (const std::exception& e) {
      logger()->error("extend_start db error: {}", e.what());
      return error_answer(500, "db error");
    }
    if (!row) return error_answer(404, "no active voucher to extend");
    kept = ExtendSession{row->code, 0, baseline, mac, 0};
  }
  try {
    coin_link::slot_on();
  } catch (const coin_link::CoinIpcError& e) {
    logger()->error("coin IPC slot_on failed: {}", e.what());
    return error_answer(503, "coin daemon unreachable");
  }
  if (reserved) reserved->open(*kept, clock::now_unix());
  logger()->info("extend session START for {} (voucher={}, baseline={} events)", ip,
                 kept->voucher_code, kept->baseline_event_count);
  return {200, {{"ok", true}, {"voucher_code", kept->voucher_code}}};
}

JsonAnswer done(CoinSlot& slot, Client& client) {
  const std::string& ip = client.ip();
  const CoinSlot::Claim<ExtendSession> claim = slot.claim<ExtendSession>(ip);
  std::optional<Claimed<ExtendSession>> claimed;
  if (claim.session) claimed.emplace(slot, ip);
  paying::power_off_after(claim, "coin IPC slot_off failed on extend done: {}");
  if (!claim.session) return error_answer(400, "no extend session");
  try {
    const std::int64_t coins = coin_event_count() - claim.session->baseline_event_count;
    if (coins <= 0) {
      claimed->finish();
      abuse_record_empty(client);
      return error_answer(400, "no coins inserted");
    }
    abuse_reset(client);
    const std::vector<voucher::Rate> rates = load_rates();
    if (rates.empty()) return error_answer(500, "no rates configured");
    Credit c = credit(ip, *claim.session, coins, rates, clock::now_unix());
    if (c.settled) claimed->finish();
    return std::move(c.answer);
  } catch (const std::exception& e) {
    logger()->error("extend_done failed: {}", e.what());
    return error_answer(500, "internal error");
  }
}

JsonAnswer cancel(CoinSlot& slot, Client& client) {
  return paying::cancel_session<ExtendSession>(
      slot, client,
      {"extend", "coin IPC slot_off failed on extend cancel: {}", "no active extend session",
       false});
}

void settle_stuck(const std::string& ip, const ExtendSession& session,
                  std::optional<std::int64_t> total, std::int64_t now) {
  const std::optional<std::int64_t> stuck = paying::stuck_coins("extend", ip, session, total);
  if (!stuck) return;
  const std::int64_t coins = *stuck;
  try {
    const std::vector<voucher::Rate> rates = load_rates();
    if (rates.empty()) {
      paying::log_forfeit("extend", ip, session, coins, "no rates configured");
      return;
    }
    const Credit c = credit(ip, session, coins, rates, now);
    if (!c.settled) {
      paying::log_forfeit("extend", ip, session, coins, c.answer.body.value("error", ""));
      return;
    }
    logger()->warn("extend session of {} pruned with {} coins: voucher {} {}", ip, coins,
                   c.answer.body["voucher"].value("code", ""),
                   c.answer.status == 200 ? "extended" : "created");
  } catch (const std::exception& e) {
    paying::log_forfeit("extend", ip, session, coins, e.what());
  }
}

void add_routes(web::App& app) {
  app.post("/api/extend/start", paying::json_route(start));
  app.post("/api/extend/done", paying::json_route(done));
  app.post("/api/extend/cancel", paying::json_route(cancel));
}

}  // namespace taluvex::portal::extend
