// Coins into a new voucher. A session's coins are the coin_events rows added since its
// baseline (rows are never deleted, so the count only grows); they buy the combination of
// the operator's active rates with the most minutes, as a pending "vend" voucher that waits
// up to its shelf life for its first connect. Done, the paying-session watchdog and the
// extend fallback all sell this one way.
#pragma once

#include <SQLiteCpp/Database.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "common/access/voucher.hpp"

namespace taluvex::portal {

// Every coin the daemon has stored. Throws when the database cannot be read.
std::int64_t coin_event_count();

// What the coins buy with the active rates now. Throws when the rates cannot be read.
voucher::RateCombo price(std::int64_t coins);

// The terms a customer is shown: minutes, validity_minutes, summary, coins_used,
// coins_forfeited.
nlohmann::ordered_json combo_terms(const voucher::RateCombo& combo);

// The rates used, largest first, as the voucher row keeps them:
// [{"coins": 10, "minutes": 90, "validity_minutes": 360, "count": 1}, ...].
std::string rate_combo_json(const voucher::RateCombo& combo);

struct VendVoucher {
  std::string code;
  voucher::RateCombo combo;
  std::int64_t created_at = 0;
  std::int64_t expires_at = 0;  // the shelf deadline
};

// A new voucher as its buyer is shown it: code, the combination's terms, expires_at.
nlohmann::ordered_json vend_answer(const VendVoucher& v);

// Prices the coins and inserts the voucher row on conn, inside the caller's write transaction
// (BEGIN IMMEDIATE, so no other process mints the same code in between). None, with nothing
// written, when the coins buy no minutes. Throws as vend_voucher does.
std::optional<VendVoucher> insert_vend_voucher(SQLite::Database& conn, std::int64_t coins,
                                               std::int64_t now);
// Once the row is committed: its sale and the log line naming client_ip. Never throws.
void record_vend_sale(const VendVoucher& v, std::int64_t coins, const std::string& client_ip);

// Prices the coins and stores the voucher, then its sale and the log line naming client_ip.
// None, with nothing written, when the coins buy no minutes. Throws when the rates, the shelf
// life, the code or the row cannot be read or written; once the row is committed nothing throws (a sale
// that cannot be queued is the sales outbox's own error line).
std::optional<VendVoucher> vend_voucher(std::int64_t coins, const std::string& client_ip,
                                        std::int64_t now);

}  // namespace taluvex::portal
