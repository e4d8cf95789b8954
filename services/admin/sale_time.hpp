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

// Creates idx_vouchers_sale_ts when missing. Never throws: a failure is a WARNING.
void init_sale_ts_index();

// Unix seconds of today's local midnight (the clock module's now, the process's time zone;
// on a day that begins with a daylight-saving change, the C library's reading of 00:00).
// Throws std::runtime_error when the C library cannot convert it.
std::int64_t midnight_today_unix();

}  // namespace taluvex::admin
