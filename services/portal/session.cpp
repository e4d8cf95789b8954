/*
 * Answers a device's question about its current session as JSON. The route reads the clock once
 * and passes that time down, so the fields of one answer agree. The device's extend session is
 * previewed first, then its active voucher is looked up, and only without one does a grant count.
 * A device with neither still gets a 200, with a null voucher.
 */
#include "portal/session.hpp"

#include <algorithm>
#include <vector>

#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "common/base/version.hpp"
#include "portal/grant_view.hpp"
#include "portal/http.hpp"
#include "portal/lookups.hpp"
#include "portal/paying.hpp"
#include "portal/portal.hpp"
#include "portal/rates.hpp"
#include "portal/vend.hpp"

namespace taluvex::portal::session {

namespace {

Json null_or(const std::optional<std::int64_t>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Folds an unset time and a stored 0 together, so voucher_end treats both as never seen.
std::int64_t set_or_zero(const std::optional<std::int64_t>& value) { return value.value_or(0); }

// The caller's extend session previewed; the paying page's poll keeps it from the watchdog,
// and its count is the session's activity (and may reach the coin limit).
Json preview_for(CoinSlot& slot, const std::string& ip, std::int64_t now, bool paying_page) {
  const std::optional<ExtendSession> open =
      paying_page ? slot.poll<ExtendSession>(ip, now) : slot.find<ExtendSession>(ip);
  if (!open) return nullptr;
  try {
    // Read once, so the activity noted and the coins previewed rest on the same count.
    const std::int64_t count = shown_coin_count();
    // Comes before the rates are loaded, so a failure there costs only the preview and not the
    // noted activity.
    if (paying_page) paying::note_coins<ExtendSession>(slot, count);
    const std::vector<voucher::Rate> rates = load_rates();
    return extend_preview({open->voucher_code, open->started_at, open->baseline_event_count}, count,
                          rates);
  } catch (const std::exception& e) {
    // A failed preview turns into null, and the voucher or grant is still looked up and answered.
    logger()->warn("extend preview failed: {}", e.what());
    return nullptr;
  }
}

}  // namespace

// Status alone selects the row and expires_at is not tested: a voucher past its deadline but still
// marked active comes back, and voucher_end gives it 0 seconds.
std::optional<VoucherRow> newest_active_voucher(const std::string& mac) {
  db::SharedRead q(
      "SELECT code, mac, minutes_total, minutes_used, validity_minutes, created_at, "
      "first_used_at, last_seen_at, expires_at, status FROM vouchers "
      "WHERE mac = ? AND status = 'active' ORDER BY created_at DESC LIMIT 1");
  q->bind(1, mac);
  if (!q->executeStep()) return std::nullopt;
  // Filled by position, so the SELECT's columns, these indexes and VoucherRow's fields must change
  // together.
  return VoucherRow{q->getColumn(0).getString(),       q->getColumn(1).getString(),
                    q->getColumn(2).getInt64(),        q->getColumn(3).getInt64(),
                    q->getColumn(4).getInt64(),        q->getColumn(5).getInt64(),
                    db::optional_int(q->getColumn(6)), db::optional_int(q->getColumn(7)),
                    q->getColumn(8).getInt64(),        q->getColumn(9).getString()};
}

// The earlier of two limits: the validity deadline, and the unused minutes counted from the last
// sighting, or from first use without one. With 60 minutes, 20 used, last seen at 1000 and expiry
// at 3000, the minutes would reach 3400, so the end is 3000; at 2900 that leaves 100 seconds. With
// no minutes left the end is now, and with neither time known it is the deadline.
End voucher_end(const VoucherRow& row, std::int64_t now) {
  const std::int64_t remaining = std::max<std::int64_t>(row.minutes_total - row.minutes_used, 0);
  const std::optional<std::int64_t> last_seen =
      set_or_zero(row.last_seen_at) != 0 ? row.last_seen_at : row.first_used_at;
  std::int64_t ends_at = now;
  if (remaining > 0) {
    ends_at = last_seen ? std::min(row.expires_at, *last_seen + remaining * 60) : row.expires_at;
  }
  return {ends_at, std::max<std::int64_t>(ends_at - now, 0)};
}

Json voucher_record(const VoucherRow& row, bool on_sub_vendo, std::int64_t now) {
  const End end = voucher_end(row, now);
  return Json{
      {"code", row.code},
      {"mac", row.mac},
      {"minutes_total", row.minutes_total},
      {"minutes_used", row.minutes_used},
      {"minutes_remaining", std::max<std::int64_t>(row.minutes_total - row.minutes_used, 0)},
      {"validity_minutes", row.validity_minutes},
      {"expires_at", row.expires_at},
      {"first_used_at", null_or(row.first_used_at)},
      {"seconds_remaining_validity", end.seconds_remaining},
      {"effective_ends_at_unix", end.ends_at},
      {"status", row.status},
      {"on_sub_vendo", on_sub_vendo},
  };
}

Json extend_preview(const ExtendSessionView& session, std::int64_t coin_event_count,
                    std::span<const voucher::Rate> rates) {
  // Only coins since the session's baseline count: baseline 12 and count 17 give 5, while a count
  // below the baseline gives 0 rather than a negative number.
  const std::int64_t coins =
      std::max<std::int64_t>(coin_event_count - session.baseline_event_count, 0);
  const voucher::RateCombo combo = voucher::compute_extend(coins, rates);
  // The one-coin rate is reported as the base rate; when the table has none, both base fields are
  // 0.
  const auto base = std::find_if(rates.begin(), rates.end(),
                                 [](const voucher::Rate& rate) { return rate.coins == 1; });
  return Json{
      {"voucher_code", session.voucher_code},
      {"started_at", session.started_at},
      {"coins_inserted", coins},
      {"added_minutes", combo.total_minutes},
      {"added_validity_minutes", combo.total_validity_minutes},
      {"summary", combo.summary},
      {"coins_used", combo.coins_used},
      {"coins_forfeited", combo.coins_forfeited},
      {"base_rate_minutes", base != rates.end() ? base->minutes : 0},
      {"base_rate_validity_minutes", base != rates.end() ? base->validity_minutes : 0},
  };
}

Json no_session(Json extend) {
  return Json{{"ok", true},
              {"voucher", nullptr},
              {"extend", std::move(extend)},
              {"version", version::SBC_VERSION}};
}

Json with_session(Json record, Json extend) {
  return Json{{"ok", true},
              {"version", version::SBC_VERSION},
              {"voucher", std::move(record)},
              {"extend", std::move(extend)}};
}

JsonAnswer api_session(CoinSlot& slot, Client& client, std::int64_t now, bool paying_page) {
  if (!client.has_address() || !client.mac() || client.mac()->empty()) return {200, no_session()};
  Json preview = preview_for(slot, client.ip(), now, paying_page);
  std::optional<VoucherRow> row;
  try {
    row = newest_active_voucher(*client.mac());
  } catch (const std::exception& e) {
    logger()->error("api_session db error: {}", e.what());
    // A failed lookup is a 500 and not an empty session, so the page can tell an error from having
    // no voucher.
    return {500, {{"ok", false}, {"error", "db error"}}};
  }
  if (!row) {
    const std::optional<ActiveGrant> grant = active_grant_for_client(client);
    return {200, grant ? grant_session_response(*grant, now) : no_session(std::move(preview))};
  }
  Json record = voucher_record(*row, client_on_sub_vendo(client.ip()), now);
  return {200, with_session(std::move(record), std::move(preview))};
}

void add_route(web::App& app) {
  app.get("/api/session", [](web::Request& req) {
    Client client = http::client_of(req);
    const bool paying_page = web::field(req.query, "extending") == "1";
    return web::json(api_session(coin_slot(), client, clock::now_unix(), paying_page));
  });
}

}  // namespace taluvex::portal::session
