// When a voucher counts as sold, and where "today" begins: the sales pages, their exports, the
// dashboard and the business statistics place sales in time with these.
#pragma once

#include <cstdint>
#include <string>

namespace taluvex::admin {

// The sale time of a vouchers row: a custom voucher is sold when it is first used, every other
// one when it was made. Statements use this very text, so that SQLite picks the index on it.
inline constexpr const char* SALE_TS_SQL =
    "(CASE WHEN source='custom' THEN first_used_at ELSE created_at END)";
inline const std::string SALE_TS_INDEX_SQL =
    std::string("CREATE INDEX IF NOT EXISTS idx_vouchers_sale_ts ON vouchers") + SALE_TS_SQL;
// A voucher's extensions in the outbox, by code, for payments_sql.
inline constexpr const char* EXTENDS_INDEX_SQL =
    "CREATE INDEX IF NOT EXISTS idx_sale_records_extends ON sale_records(code) "
    "WHERE k = 'extend'";

// Creates idx_vouchers_sale_ts and idx_sale_records_extends when missing. Never throws: a
// failure is a WARNING.
void init_sale_ts_index();

// Money is counted when it is paid. A voucher's paid_pesos and minutes_total include what its
// extensions paid and added, and each extension is a sale of its own in the outbox: so the
// voucher's first sale is its totals less its extensions, at its sale time, and each extension
// counts at its own time. Each is a relation (ts, code, mac, source, pesos, minutes, sales) of
// the payments since a time (its one parameter, then the condition's) into the sold vouchers
// that `condition` (" AND ..." on vouchers' columns, or "") picks: sales is 1 for a first sale
// (source: the voucher's), 0 for an extension (source "extend").
std::string first_sales_sql(const std::string& condition);
std::string extensions_sql(const std::string& condition);
// Both, in one relation: over all time its sums are the vouchers'. Parameters: since, the
// condition's, since, the condition's again.
std::string payments_sql(const std::string& condition);

// Unix seconds of today's local midnight (the clock module's now, the process's time zone;
// on a day that begins with a daylight-saving change, the C library's reading of 00:00).
// Throws std::runtime_error when the C library cannot convert it.
std::int64_t midnight_today_unix();

}  // namespace taluvex::admin
