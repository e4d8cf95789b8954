/*
 * Answers the sales page and its CSV download from one set of statements. A request's range and
 * source are reduced to known keys, statements() turns these into three queries over the same
 * payments with one parameter list, and the handlers bind and run them: the page its summary and
 * newest rows, the download the full list. The parameters must keep the order of the placeholders
 * in the SQL. A database failure is logged and the request still answered, with defaults for what
 * was not read. The last function registers the handlers of the whole sales desk.
 */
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

// The result is one of the keys or the fallback, so callers can build SQL and file names from it.
// "7D" gives "7d", while "7d " with a space gives the fallback. The keys themselves have to be
// lower-case to be found.
std::string pick(const std::optional<std::string>& raw, const std::vector<std::string>& keys,
                 const std::string& fallback) {
  const std::string key = text::lower(raw.value_or(""));
  return std::find(keys.begin(), keys.end(), key) != keys.end() ? key : fallback;
}

// Built at the first call and kept for the life of the program, so the reference stays valid.
const std::vector<std::string>& range_keys() {
  static const std::vector<std::string> keys(std::begin(SALES_RANGES), std::end(SALES_RANGES));
  return keys;
}

// The day ranges are spans of seconds back from `now`, so "7d" begins 604800 seconds ago at the
// same moment of the day, not at a midnight. "today" ignores `now` and reads the clock itself; it
// can throw, which is why the handlers call statements() inside their try blocks.
std::int64_t range_start(const std::string& range_key, std::int64_t now) {
  if (range_key == "today") return midnight_today_unix();
  if (range_key == "7d") return now - std::int64_t{7} * 86400;
  if (range_key == "30d") return now - std::int64_t{30} * 86400;
  return 0;
}

Statements statements(const std::string& range_key, const std::string& source_key,
                      std::int64_t now) {
  // Every payment is a row: a voucher's first sale under its source, each extension under
  // "extend" at its own time, so that the sources add up to "all" (board and batch vouchers are
  // under "all" alone) and a range's rows add up to its summary.
  Statements out;
  // One start serves both halves of the union, so first sales and extensions are cut off at the
  // same second.
  const std::int64_t start = range_start(range_key, now);
  std::string payments;
  if (source_key != "extend") {
    payments = first_sales_sql(source_key == "all" ? "" : " AND source = ?");
    // Parameters are added in step with the placeholders: "all" gives start, start; "vend" gives
    // start, "vend"; "extend" gives start alone. A new condition must add its value at the
    // matching place.
    out.params.emplace_back(start);
    if (source_key != "all") out.params.emplace_back(source_key);
  }
  if (source_key == "extend" || source_key == "all") {
    payments += (payments.empty() ? "" : " UNION ALL ") + extensions_sql("");
    out.params.emplace_back(start);
  }
  // `sales` is 1 or 0, so SUM(1 - sales) counts the extensions. A voucher sold for 20, a free one
  // and an extension of 5 give n 2, extensions 1, total_pesos 25, paid_n 1 and payments 2.
  // COALESCE turns the NULL sums of an empty range into 0.
  out.summary = "SELECT COALESCE(SUM(sales), 0) AS n, COALESCE(SUM(1 - sales), 0) AS extensions, "
                "COALESCE(SUM(pesos), 0) AS total_pesos, "
                "COALESCE(SUM(minutes), 0) AS total_minutes, "
                "COALESCE(SUM(CASE WHEN sales = 1 AND pesos > 0 THEN 1 ELSE 0 END), 0) AS paid_n, "
                "COALESCE(SUM(CASE WHEN pesos > 0 THEN 1 ELSE 0 END), 0) AS payments "
                "FROM (" + payments + ")";
  const std::string order = " ORDER BY ts DESC";
  out.rows = "SELECT code, mac, source, minutes AS minutes_total, pesos AS paid_pesos, "
             "datetime(ts, 'unixepoch', 'localtime') AS created FROM (" + payments + ")" + order +
             " LIMIT " + std::to_string(ROW_LIMIT);
  // The column order has to match the header that sales_export passes to the CSV: `minutes` goes
  // under minutes_total and `pesos` under paid_pesos.
  out.download = "SELECT datetime(ts, 'unixepoch', 'localtime') AS ts_iso, code, mac, source, "
                 "minutes, pesos FROM (" + payments + ")" + order;
  return out;
}

// SQLite numbers its parameters from 1, hence the increment before use.
void bind_params(SQLite::Statement& q, const std::vector<Param>& params) {
  int index = 0;
  for (const Param& p : params) db::bind_one(q, ++index, p);
}

// 25 pesos over 3 payments give 8.33. A count of 0 or less gives 0 instead of a division by zero.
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
// The page and the download both read their filters here, so the same query means the same sales
// in both. Without a usable value they cover 30 days and every source.
Filters read_filters(const web::Request& request) {
  static const std::vector<std::string> sources(std::begin(sales::SALES_SOURCES),
                                                std::end(sales::SALES_SOURCES));
  return {sales::pick(web::field(request.query, "range"), sales::range_keys(), "30d"),
          sales::pick(web::field(request.query, "source"), sources, "all")};
}

// What the figures of a source count, in the page's words.
struct SourceWords {
  const char* per;     // what the average is of
  const char* counts;  // the note under the figures
};
// The last return serves "all", the one source left once read_filters has reduced the value to a
// known key.
SourceWords source_words(const std::string& source) {
  if (source == "extend") {
    return {"an extension",
            "Each extension paid in the range (coins at the slot, or the operator's), at the time "
            "it was paid. A voucher's first sale is under its own source."};
  }
  if (source == "vend") {
    return {"a voucher sold",
            "The vouchers bought with coins at the slot, each at the price it was sold for. "
            "Their extensions are under \u201cextension\u201d."};
  }
  if (source == "custom") {
    return {"a voucher sold",
            "The operator's vouchers, sold at their first use, each at the price it was made "
            "for. Their extensions are under \u201cextension\u201d."};
  }
  return {"a payment",
          "Every payment in the range: the vouchers sold (coin sales, the operator's vouchers, "
          "the sub-vendo boards' and printed batches) and each extension at the time it was "
          "paid. The other sources are parts of it."};
}

// The summary starts with a value for each key the template gets, so a failure before or during
// the first query shows zeros rather than missing figures.
web::Response sales_page(Call& call) {
  const Filters f = read_filters(call.request);
  const SourceWords said = source_words(f.source);
  nlohmann::json summary = {{"count", 0},
                            {"sold", 0},
                            {"extensions", 0},
                            {"total_pesos", 0},
                            {"total_minutes", 0},
                            {"avg_pesos", 0},
                            {"avg_text", "0"},
                            {"per", said.per},
                            {"extensions_only", f.source == "extend"},
                            {"with_extensions", f.source == "extend" || f.source == "all"}};
  nlohmann::json rows = nlohmann::json::array();
  try {
    const sales::Statements s = sales::statements(f.range, f.source, clock::now_unix());
    SQLite::Database conn = db::open_db(true);
    SQLite::Statement sum(conn, s.summary);
    sales::bind_params(sum, s.params);
    if (sum.executeStep()) {
      const std::int64_t pesos = sum.getColumn("total_pesos").getInt64();
      summary["count"] = sum.getColumn("n").getInt64();
      summary["extensions"] = sum.getColumn("extensions").getInt64();
      summary["total_pesos"] = pesos;
      summary["total_minutes"] = sum.getColumn("total_minutes").getInt64();
      const std::int64_t sold = sum.getColumn("paid_n").getInt64();
      summary["sold"] = sold;
      // The vouchers' own sources average over the vouchers paid for; the others over every
      // payment, an extension being one.
      const bool per_voucher = f.source == "vend" || f.source == "custom";
      // With three vouchers sold under "vend", one of them free, and 60 pesos in total, the
      // average is over the 2 paid ones: 30.
      const std::int64_t over = per_voucher ? sold : sum.getColumn("payments").getInt64();
      if (over > 0) summary["avg_pesos"] = sales::average(pesos, over);
      // avg_pesos may still be the integer 0 from above. get<double> converts it, so the text is
      // made for either type.
      summary["avg_text"] = words::pesos(summary["avg_pesos"].get<double>());
    }
    SQLite::Statement list(conn, s.rows);
    sales::bind_params(list, s.params);
    // As the rows are handed over only when complete, a failure in this loop leaves the list empty
    // while the summary already read stays.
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
  // The query stops at ROW_LIMIT, so a full list is the sign that there may be older payments
  // which it does not show.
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
                                    {"counts_text", said.counts},
                                    {"rows", std::move(rows)},
                                    {"row_limit_hit", limit_hit},
                                    {"ranges", std::move(ranges)},
                                    {"sources", std::move(sources)}}));
}

web::Response sales_export(Call& call) {
  const Filters f = read_filters(call.request);
  // A source that ends at once. It stays in place when the database cannot be opened or the
  // statement fails, so the download below has something to read from.
  csv::RowSource rows = [] { return std::optional<csv::Record>(); };
  const std::string failure = "sales_export db error: {}";
  try {
    const sales::Statements s = sales::statements(f.range, f.source, clock::now_unix());
    // Both objects live on the heap so that they can pass to the row source and outlast this
    // block. The statement uses the connection, whose address does not change when its pointer is
    // moved.
    auto conn = std::make_unique<SQLite::Database>(db::open_db(true));
    auto q = std::make_unique<SQLite::Statement>(*conn, s.download);
    sales::bind_params(*q, s.params);
    rows = csv::statement_rows(std::move(conn), std::move(q));
  } catch (const std::exception& e) {
    logger()->error(fmt::runtime(failure), e.what());
  }
  // The name is made of picked keys, not raw query text, for example taluvex-sales-7d-vend.csv.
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

// A new page group of the sales desk needs its call here, beside its declaration in
// sales_handlers.hpp.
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
