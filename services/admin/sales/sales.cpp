#include "admin/sales/sales.hpp"

#include <algorithm>
#include <memory>

#include "admin/frame/admin.hpp"
#include "admin/frame/page.hpp"
#include "admin/frame/words.hpp"
#include "admin/sales/csv.hpp"
#include "admin/sales/row_values.hpp"
#include "admin/sales/sale_time.hpp"
#include "admin/sales/sales_handlers.hpp"
#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "common/base/text.hpp"

namespace taluvex::admin::sales {

namespace {

// An extension is a sale of its own in the outbox, at its own time, with the voucher's
// device; the voucher row holds only the sum of everything paid for it.
Statements extend_statements(const std::string& range_key, std::int64_t now) {
  Statements out;
  out.filter.where = " WHERE s.k = 'extend'";
  const std::int64_t start = range_start(range_key, now);
  if (start > 0) {
    out.filter.where += " AND s.ts_unix >= ?";
    out.filter.params.emplace_back(start);
  }
  const std::string from = " FROM sale_records s LEFT JOIN vouchers v ON v.code = s.code";
  // The voucher gives the rows their device only: the sums read the outbox alone (the join on
  // the voucher's key never adds or drops a sale).
  out.summary = "SELECT COUNT(*) AS n, COALESCE(SUM(s.c), 0) AS total_pesos, "
                "COALESCE(SUM(s.m), 0) AS total_minutes, "
                "COALESCE(SUM(CASE WHEN s.c > 0 THEN 1 ELSE 0 END), 0) AS paid_n "
                "FROM sale_records s" + out.filter.where;
  out.summary_params = out.filter.params;
  const std::string columns =
      "s.code AS code, COALESCE(v.mac, '') AS mac, 'extend' AS source, s.m AS minutes_total, "
      "s.c AS paid_pesos, datetime(s.ts_unix, 'unixepoch', 'localtime')";
  const std::string order = " ORDER BY s.ts_unix DESC, s.event_id DESC";
  out.rows = "SELECT " + columns + " AS created" + from + out.filter.where + order + " LIMIT " +
             std::to_string(ROW_LIMIT);
  out.download = "SELECT datetime(s.ts_unix, 'unixepoch', 'localtime') AS ts_iso, s.code, "
                 "COALESCE(v.mac, ''), 'extend', s.m, s.c" + from + out.filter.where + order;
  return out;
}

}  // namespace

std::string pick(const std::optional<std::string>& raw, const std::vector<std::string>& keys,
                 const std::string& fallback) {
  const std::string key = text::lower(raw.value_or(""));
  return std::find(keys.begin(), keys.end(), key) != keys.end() ? key : fallback;
}

const std::vector<std::string>& range_keys() {
  static const std::vector<std::string> keys(std::begin(SALES_RANGES), std::end(SALES_RANGES));
  return keys;
}

std::int64_t range_start(const std::string& range_key, std::int64_t now) {
  if (range_key == "today") return midnight_today_unix();
  if (range_key == "7d") return now - std::int64_t{7} * 86400;
  if (range_key == "30d") return now - std::int64_t{30} * 86400;
  return 0;
}

Filter sales_where(const std::string& range_key, const std::string& source_key,
                   std::int64_t now) {
  Filter out;
  out.where = std::string(" WHERE ") + SALE_TS_SQL + " IS NOT NULL";
  const std::int64_t start = range_start(range_key, now);
  if (start > 0) {
    out.where += std::string(" AND ") + SALE_TS_SQL + " >= ?";
    out.params.emplace_back(start);
  }
  if (source_key != "all") {
    out.where += " AND source = ?";
    out.params.emplace_back(source_key);
  }
  return out;
}

Statements statements(const std::string& range_key, const std::string& source_key,
                      std::int64_t now) {
  if (source_key == "extend") return extend_statements(range_key, now);
  Statements out;
  out.filter = sales_where(range_key, source_key, now);
  const std::string sale_ts(SALE_TS_SQL);
  // The vouchers of the source sold in the range, with what was paid for them in the range.
  const bool by_source = source_key != "all";
  // The average is of what customers paid: vouchers made at no price (a batch's free ones)
  // are sales but no payment.
  out.summary = "SELECT COALESCE(SUM(sales), 0) AS n, COALESCE(SUM(pesos), 0) AS total_pesos, "
                "COALESCE(SUM(minutes), 0) AS total_minutes, "
                "COALESCE(SUM(CASE WHEN sales = 1 AND pesos > 0 THEN 1 ELSE 0 END), 0) AS paid_n "
                "FROM (" +
                payments_sql(by_source ? " AND source = ?" : "") + ")";
  const std::int64_t start = range_start(range_key, now);
  for (int part = 0; part < 2; ++part) {
    out.summary_params.emplace_back(start);
    if (by_source) out.summary_params.emplace_back(source_key);
  }
  out.rows = "SELECT code, mac, source, minutes_total, paid_pesos, datetime(" + sale_ts +
             ", 'unixepoch', 'localtime') AS created FROM vouchers" + out.filter.where +
             " ORDER BY " + sale_ts + " DESC LIMIT " + std::to_string(ROW_LIMIT);
  out.download = "SELECT datetime(" + sale_ts +
                 ", 'unixepoch', 'localtime') AS ts_iso, code, mac, source, minutes_total, "
                 "paid_pesos FROM vouchers" + out.filter.where + " ORDER BY " + sale_ts + " DESC";
  return out;
}

void bind_params(SQLite::Statement& q, const std::vector<Param>& params) {
  int index = 0;
  for (const Param& p : params) db::bind_one(q, ++index, p);
}

double average(std::int64_t total, std::int64_t count) {
  if (count <= 0) return 0.0;
  return text::round_to(static_cast<double>(total) / static_cast<double>(count), 2);
}

}  // namespace taluvex::admin::sales

namespace taluvex::admin {

namespace {

struct Filters {
  std::string range;
  std::string source;
};
Filters read_filters(const web::Request& request) {
  static const std::vector<std::string> sources(std::begin(sales::SALES_SOURCES),
                                                std::end(sales::SALES_SOURCES));
  return {sales::pick(web::field(request.query, "range"), sales::range_keys(), "30d"),
          sales::pick(web::field(request.query, "source"), sources, "all")};
}

web::Response sales_page(Call& call) {
  const Filters f = read_filters(call.request);
  nlohmann::json summary = {
      {"count", 0}, {"sold", 0}, {"total_pesos", 0}, {"total_minutes", 0}, {"avg_pesos", 0}};
  nlohmann::json rows = nlohmann::json::array();
  try {
    const sales::Statements s = sales::statements(f.range, f.source, clock::now_unix());
    SQLite::Database conn = db::open_db(true);
    SQLite::Statement sum(conn, s.summary);
    sales::bind_params(sum, s.summary_params);
    if (sum.executeStep()) {
      const std::int64_t n = sum.getColumn("n").getInt64();
      const std::int64_t pesos = sum.getColumn("total_pesos").getInt64();
      summary["count"] = n;
      summary["total_pesos"] = pesos;
      summary["total_minutes"] = sum.getColumn("total_minutes").getInt64();
      const std::int64_t paid = sum.getColumn("paid_n").getInt64();
      summary["sold"] = paid;
      if (paid > 0) summary["avg_pesos"] = sales::average(pesos, paid);
      summary["avg_text"] = words::pesos(summary["avg_pesos"].get<double>());
    }
    SQLite::Statement list(conn, s.rows);
    sales::bind_params(list, s.filter.params);
    nlohmann::json read = nlohmann::json::array();
    while (list.executeStep()) {
      nlohmann::json row = row_values(list);
      row["source_text"] = words::sale_source(text_of(row["source"]));
      read.push_back(std::move(row));
    }
    rows = std::move(read);
  } catch (const std::exception& e) {
    logger()->error("sales_page db error: {}", e.what());
  }
  const bool limit_hit = static_cast<std::int64_t>(rows.size()) >= sales::ROW_LIMIT;
  nlohmann::json ranges = nlohmann::json::array();
  for (const char* r : sales::SALES_RANGES) {
    ranges.push_back({{"value", r}, {"label", words::sales_range(r)}, {"current", f.range == r}});
  }
  nlohmann::json sources = nlohmann::json::array();
  for (const char* s : sales::SALES_SOURCES) {
    sources.push_back({{"value", s}, {"label", words::sale_source(s)}, {"current", f.source == s}});
  }
  return render(call, "sales.html",
                page_context(call, {{"title", "Sales \u2014 Taluvex Admin"},
                                    {"current_page", "sales"},
                                    {"range_filter", f.range},
                                    {"source_filter", f.source},
                                    {"summary", std::move(summary)},
                                    {"rows", std::move(rows)},
                                    {"row_limit_hit", limit_hit},
                                    {"ranges", std::move(ranges)},
                                    {"sources", std::move(sources)}}));
}

web::Response sales_export(Call& call) {
  const Filters f = read_filters(call.request);
  csv::RowSource rows = [] { return std::optional<csv::Record>(); };
  const std::string failure = "sales_export db error: {}";
  try {
    const sales::Statements s = sales::statements(f.range, f.source, clock::now_unix());
    auto conn = std::make_unique<SQLite::Database>(db::open_db(true));
    auto q = std::make_unique<SQLite::Statement>(*conn, s.download);
    sales::bind_params(*q, s.filter.params);
    rows = csv::statement_rows(std::move(conn), std::move(q));
  } catch (const std::exception& e) {
    logger()->error(fmt::runtime(failure), e.what());
  }
  return csv::download("taluvex-sales-" + f.range + "-" + f.source + ".csv",
                       {"ts_iso", "code", "mac", "source", "minutes_total", "paid_pesos"},
                       std::move(rows), failure);
}

}  // namespace

void add_sales_page_handlers(Handlers& handlers) {
  handlers.emplace("sales_page", sales_page);
  handlers.emplace("sales_export", sales_export);
}

}  // namespace taluvex::admin

namespace taluvex::admin {

void add_sales_handlers(Handlers& handlers) {
  add_voucher_page_handlers(handlers);
  add_voucher_issue_handlers(handlers);
  add_voucher_extend_handlers(handlers);
  add_voucher_print_handlers(handlers);
  add_rate_handlers(handlers);
  add_sales_page_handlers(handlers);
  add_audit_page_handlers(handlers);
  add_collection_handlers(handlers);
  add_sales_sync_handlers(handlers);
}

}  // namespace taluvex::admin
