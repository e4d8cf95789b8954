// The sales page and its CSV download: every payment is a row, dated when it was paid: a
// voucher's first sale (its totals less its extensions) under its source, and each extension
// of the outbox under "extend". Filtered by a time range and a source, so that the sources add
// up to "all" and a range's rows to its summary. The time ranges are shared with the audit log
// page.
#pragma once

#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace taluvex::admin::sales {

inline constexpr const char* SALES_RANGES[] = {"today", "7d", "30d", "all"};
inline constexpr const char* SALES_SOURCES[] = {"all", "vend", "extend", "custom"};
inline constexpr std::int64_t ROW_LIMIT = 200;

// A query value lower-cased (not stripped); fallback when missing, empty or not in keys.
std::string pick(const std::optional<std::string>& raw, const std::vector<std::string>& keys,
                 const std::string& fallback);
const std::vector<std::string>& range_keys();

// The first second of a range: local midnight for "today", now - 7 or 30 days, 0 (no bound)
// for "all" and any other key.
std::int64_t range_start(const std::string& range_key, std::int64_t now);

using Param = std::variant<std::int64_t, std::string>;
void bind_params(SQLite::Statement& q, const std::vector<Param>& params);

// The statements of the page's summary, its rows (newest first, ROW_LIMIT) and of the
// download (every row; ts_iso, code, mac, source, minutes_total, paid_pesos), for a range and
// source; all three take params. The summary counts the vouchers sold (n, paid_n), the
// extensions, the payments with pesos, and the pesos and minutes paid.
struct Statements {
  std::string summary;
  std::string rows;
  std::string download;
  std::vector<Param> params;
};
Statements statements(const std::string& range_key, const std::string& source_key,
                      std::int64_t now);

// total ÷ count to two decimals, ties to even; 0 without a sale.
double average(std::int64_t total, std::int64_t count);

}  // namespace taluvex::admin::sales
