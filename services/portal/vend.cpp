#include "portal/vend.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <vector>

#include "common/base/db.hpp"
#include "common/base/json_text.hpp"
#include "common/config/settings_store.hpp"
#include "common/records/sale_records.hpp"
#include "portal/portal.hpp"
#include "portal/rates.hpp"

namespace taluvex::portal {

namespace {

// The row's deadline comes from it: a setting nobody could read mints no voucher on a guess.
std::int64_t shelf_minutes() {
  const std::optional<std::int64_t> shelf =
      settings_store::read_integer("vend_voucher_shelf_life_minutes");
  if (!shelf) throw std::runtime_error("the voucher shelf life could not be read");
  return *shelf;
}

}  // namespace

std::int64_t coin_event_count() {
  db::SharedRead q("SELECT COUNT(*) FROM coin_events");
  q->executeStep();
  return q->getColumn(0).getInt64();
}

voucher::RateCombo price(std::int64_t coins) {
  return voucher::find_optimal_combo(coins, load_rates());
}

nlohmann::ordered_json combo_terms(const voucher::RateCombo& combo) {
  return {{"minutes", combo.total_minutes},
          {"validity_minutes", combo.total_validity_minutes},
          {"summary", combo.summary},
          {"coins_used", combo.coins_used},
          {"coins_forfeited", combo.coins_forfeited}};
}

std::string rate_combo_json(const voucher::RateCombo& combo) {
  // The combination lists its rates in the rate list's order; the row keeps them as the
  // summary reads, largest first.
  std::vector<voucher::RateUse> largest_first = combo.rates_used;
  std::stable_sort(largest_first.begin(), largest_first.end(),
                   [](const auto& a, const auto& b) { return a.rate.coins > b.rate.coins; });
  nlohmann::ordered_json uses = nlohmann::ordered_json::array();
  for (const voucher::RateUse& use : largest_first) {
    uses.push_back({{"coins", use.rate.coins},
                    {"minutes", use.rate.minutes},
                    {"validity_minutes", use.rate.validity_minutes},
                    {"count", use.count}});
  }
  return json_text::dumps(uses);
}

nlohmann::ordered_json vend_answer(const VendVoucher& v) {
  nlohmann::ordered_json answer{{"code", v.code}};
  answer.update(combo_terms(v.combo));
  answer["expires_at"] = v.expires_at;
  return answer;
}

std::optional<VendVoucher> insert_vend_voucher(SQLite::Database& conn, std::int64_t coins,
                                               std::int64_t now) {
  VendVoucher v{"", price(coins), now, 0};
  if (v.combo.total_minutes <= 0) return std::nullopt;
  const std::int64_t shelf = shelf_minutes();
  v.expires_at = now + shelf * 60;
  v.code = voucher::generate_unique_voucher_code(conn);
  SQLite::Statement insert(
      conn,
      "INSERT INTO vouchers (code, mac, minutes_total, minutes_used, validity_minutes, "
      "shelf_life_minutes, created_at, expires_at, status, source, rate_combo_json, "
      "paid_pesos, paid_coins) VALUES (?, '', ?, 0, ?, ?, ?, ?, 'pending', 'vend', ?, ?, ?)");
  db::bind_all(insert, v.code, v.combo.total_minutes, v.combo.total_validity_minutes, shelf,
               v.created_at, v.expires_at, rate_combo_json(v.combo), coins, coins);
  insert.exec();
  return v;
}

void record_vend_sale(const VendVoucher& v, std::int64_t coins, const std::string& client_ip) {
  sale_records::append({.code = v.code,
                        .paid_pesos = coins,
                        .minutes = v.combo.total_minutes,
                        .kind = "vend",
                        .ts_unix = v.created_at});
  logger()->info(
      "voucher {} generated for {}: {} coins \u2192 {} min / {} val ({}){}", v.code, client_ip,
      coins, v.combo.total_minutes, v.combo.total_validity_minutes, v.combo.summary,
      v.combo.coins_forfeited != 0 ? ", forfeit=" + std::to_string(v.combo.coins_forfeited)
                                   : std::string());
}

std::optional<VendVoucher> vend_voucher(std::int64_t coins, const std::string& client_ip,
                                        std::int64_t now) {
  std::optional<VendVoucher> v;
  {
    SQLite::Database conn = db::open_db();
    SQLite::Transaction txn = db::begin_immediate(conn);
    v = insert_vend_voucher(conn, coins, now);
    if (!v) return std::nullopt;
    txn.commit();
  }
  record_vend_sale(*v, coins, client_ip);
  return v;
}

}  // namespace taluvex::portal
