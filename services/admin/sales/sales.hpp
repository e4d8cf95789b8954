// The sales page and its CSV download: every voucher with a sale time counts as one sale
// (its paid pesos, its minutes; the summary places what its extensions paid at their own
// times), filtered by a time range and a source; "extend" lists the
// extension sales of the outbox instead, one per extension. The time ranges are shared with
// the audit log page.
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

struct Filter {
  std::string where;  // " WHERE ..." or ""
  std::vector<Param> params;
};
// The vouchers that are sales of the range and source.
Filter sales_where(const std::string& range_key, const std::string& source_key, std::int64_t now);

// The statements of the page's summary, its rows (newest first, ROW_LIMIT) and of the
// download (every row; ts_iso, code, mac, source, minutes_total, paid_pesos), for the filter.
// The summary counts the vouchers sold in the range and the pesos and minutes paid for in it
// (each extension at its own time, payments_sql); rows and download take the filter's params.
struct Statements {
  std::string summary;
  std::vector<Param> summary_params;
  std::string rows;
  std::string download;
  Filter filter;
};
Statements statements(const std::string& range_key, const std::string& source_key,
                      std::int64_t now);

// total ÷ count to two decimals, ties to even; 0 without a sale.
double average(std::int64_t total, std::int64_t count);

}  // namespace taluvex::admin::sales
