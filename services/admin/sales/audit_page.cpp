// The audit log's page (the newest 200 entries of a time range and an action kind, with the
// count of each kind in the range) and its CSV download of every matching entry.
#include <memory>
#include <string>
#include <vector>

#include "admin/frame/admin.hpp"
#include "admin/frame/page.hpp"
#include "admin/frame/words.hpp"
#include "admin/sales/csv.hpp"
#include "admin/sales/row_values.hpp"
#include "admin/sales/sales.hpp"
#include "admin/sales/sales_handlers.hpp"
#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "common/base/text.hpp"

namespace taluvex::admin {

namespace {

// The kinds the page filters by, the text before an action's first point; the setup wizard's
// rows (wizard.completed, wizard.login, ...) included.
constexpr const char* AUDIT_KINDS[] = {"all", "auth", "rate", "voucher", "wizard"};
// Caps the page's list only: the counts cover the whole range, and the download has no limit.
constexpr std::int64_t ROW_LIMIT = 200;

struct Filters {
  std::string range;
  std::string kind;
};

// Both handlers read their query here, so the same query selects the same range and kind on the
// page and in the download.
Filters read_filters(const web::Request& request) {
  static const std::vector<std::string> kinds(std::begin(AUDIT_KINDS), std::end(AUDIT_KINDS));
  return {sales::pick(web::field(request.query, "range"), sales::range_keys(), "30d"),
          sales::pick(web::field(request.query, "kind"), kinds, "all")};
}

struct Where {
  std::string text;
  std::vector<sales::Param> params;
};

// Adds each condition together with its value, so the order of the placeholders matches the order
// in which the values are bound. A range starting at 1700000000 with the kind "auth" gives " WHERE
// ts_unix >= ? AND action LIKE ?" and the values 1700000000 and "auth.%". With no start and the
// kind "all" the text stays empty and the statement reads the whole table.
Where audit_where(const std::string& range, const std::string& kind) {
  std::vector<std::string> conditions;
  Where out;
  const std::int64_t start = sales::range_start(range, clock::now_unix());
  if (start > 0) {
    conditions.emplace_back("ts_unix >= ?");
    out.params.emplace_back(start);
  }
  if (kind != "all") {
    conditions.emplace_back("action LIKE ?");
    // The point belongs to the pattern: "rate.%" takes "rate.x" but not an action that merely
    // begins with the same letters, such as "rates.x".
    out.params.emplace_back(kind + ".%");
  }
  if (!conditions.empty()) out.text = " WHERE " + text::join(conditions, " AND ");
  return out;
}

nlohmann::json page_row(const SQLite::Statement& q) {
  nlohmann::json row = row_values(q);
  // Both keys are set before the details are looked at, so they exist in rows without details too;
  // details_raw is added only when the stored text is not valid JSON.
  row["details"] = nullptr;
  row["details_text"] = "";
  // The abuse page's rows name their device by its throttle key: shown as the device it is.
  const auto text_of = [&row](const char* key) {
    // A NULL column arrives as something other than a string, and get<std::string>() would throw
    // on it; it reads as empty text instead.
    return row[key].is_string() ? row[key].get<std::string>() : std::string();
  };
  row["action_text"] = words::audit_action(text_of("action"));
  const std::string kind = text_of("target_kind");
  row["target_text"] =
      kind + " " + (kind == "abuse" ? words::device_key(text_of("target_id")) : text_of("target_id"));
  if (row["details_json"].is_string() && !row["details_json"].get<std::string>().empty()) {
    const std::string raw = row["details_json"].get<std::string>();
    // With false as its third argument parse returns a discarded value instead of throwing. A
    // throw here would reach the handler's catch and cost the page its whole list for one damaged
    // entry.
    nlohmann::json parsed = nlohmann::json::parse(raw, nullptr, false);
    if (parsed.is_discarded()) {
      row["details_raw"] = raw;
      row["details_text"] = raw;
    } else {
      row["details"] = std::move(parsed);
      // In the order the entry stored them, which the record above (sorted by name) has lost.
      row["details_text"] = words::details(nlohmann::ordered_json::parse(raw));
    }
  }
  return row;
}

// Reads the counts and the list over one read-only connection. A database error is logged and the
// page still renders, with an empty list and whatever counts were read by then.
web::Response audit_page(Call& call) {
  const Filters f = read_filters(call.request);
  nlohmann::json counts = nlohmann::json::object();
  // The grouped statement returns no row for a kind without entries, so each kind starts at 0.
  for (const char* kind : AUDIT_KINDS) counts[kind] = 0;
  nlohmann::json rows = nlohmann::json::array();
  try {
    // Counted over the range alone, whatever kind is chosen, so the figures of the other kinds
    // stay visible while one is selected.
    const Where count_where = audit_where(f.range, "all");
    const Where row_where = audit_where(f.range, f.kind);
    SQLite::Database conn = db::open_db(true);
    // The kind is the text before the first point: in "auth.login" instr gives 5, so substr takes
    // 4 characters, "auth".
    SQLite::Statement count(conn,
                            "SELECT substr(action, 1, instr(action,'.')-1) AS kind, COUNT(*) AS n "
                            "FROM audit_log" + count_where.text + " GROUP BY kind");
    sales::bind_params(count, count_where.params);
    std::int64_t all = 0;
    while (count.executeStep()) {
      const std::string kind = count.getColumn("kind").getString();
      const std::int64_t n = count.getColumn("n").getInt64();
      // A prefix that is not among the page's kinds gets no figure of its own but still goes into
      // the total: 5 "auth", 2 "wizard" and 3 of some other prefix make "all" 10.
      if (kind != "all" && counts.contains(kind)) counts[kind] = n;
      all += n;
      counts["all"] = all;
    }
    // The id settles the order of entries written in the same second, so the cut at the limit is
    // the same on each load.
    SQLite::Statement list(conn,
                           "SELECT id, ts_unix, actor, action, target_kind, target_id, "
                           "details_json, ip, datetime(ts_unix, 'unixepoch', 'localtime') AS ts "
                           "FROM audit_log" + row_where.text +
                               " ORDER BY ts_unix DESC, id DESC LIMIT " + std::to_string(ROW_LIMIT));
    sales::bind_params(list, row_where.params);
    // Filled apart and moved over once complete, so a read that fails halfway shows no rows rather
    // than a list cut short without notice.
    nlohmann::json read = nlohmann::json::array();
    while (list.executeStep()) read.push_back(page_row(list));
    rows = std::move(read);
  } catch (const std::exception& e) {
    logger()->error("audit_page db error: {}", e.what());
  }
  const bool limit_hit = static_cast<std::int64_t>(rows.size()) >= ROW_LIMIT;
  nlohmann::json ranges = nlohmann::json::array();
  for (const char* r : sales::SALES_RANGES) {
    ranges.push_back({{"value", r}, {"label", words::sales_range(r)}, {"current", f.range == r}});
  }
  nlohmann::json kinds = nlohmann::json::array();
  for (const char* k : AUDIT_KINDS) {
    kinds.push_back({{"value", k},
                     {"label", words::audit_kind(k)},
                     {"current", f.kind == k},
                     {"count", counts[k]}});
  }
  return render(call, "audit.html",
                page_context(call, {{"title", "Audit Log \u2014 Taluvex Admin"},
                                    {"current_page", "audit"},
                                    {"range_filter", f.range},
                                    {"kind_filter", f.kind},
                                    {"counts", std::move(counts)},
                                    {"rows", std::move(rows)},
                                    {"row_limit_hit", limit_hit},
                                    {"ranges", std::move(ranges)},
                                    {"kinds", std::move(kinds)}}));
}

web::Response audit_export(Call& call) {
  const Filters f = read_filters(call.request);
  // Stands in as a source without records: if the database cannot be opened or the statement
  // prepared, the client still gets a file with the header row.
  csv::RowSource rows = [] { return std::optional<csv::Record>(); };
  // Shared with the download, which logs a later read error in the same words; as it is not a
  // compile-time constant there, it goes through fmt::runtime.
  const std::string failure = "audit_export db error: {}";
  try {
    const Where where = audit_where(f.range, f.kind);
    // Connection and statement live on the heap because they outlast this function: ownership
    // passes to the row source, which is read while the response is being sent.
    auto conn = std::make_unique<SQLite::Database>(db::open_db(true));
    auto q = std::make_unique<SQLite::Statement>(
        *conn,
        "SELECT datetime(ts_unix, 'unixepoch', 'localtime') AS ts_iso, actor, action, "
        "target_kind, target_id, details_json, ip FROM audit_log" + where.text +
            " ORDER BY ts_unix DESC, id DESC");
    // Must come before the hand-over, since the download steps the statement for its first record
    // at once.
    sales::bind_params(*q, where.params);
    rows = csv::statement_rows(std::move(conn), std::move(q));
  } catch (const std::exception& e) {
    logger()->error(fmt::runtime(failure), e.what());
  }
  return csv::download("taluvex-audit-" + f.range + "-" + f.kind + ".csv",
                       {"ts_iso", "actor", "action", "target_kind", "target_id", "details_json",
                        "ip"},
                       std::move(rows), failure);
}

}  // namespace

void add_audit_page_handlers(Handlers& handlers) {
  handlers.emplace("audit_page", audit_page);
  handlers.emplace("audit_export", audit_export);
}

}  // namespace taluvex::admin
