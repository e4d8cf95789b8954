// Read-only views across every VLAN for the operator's pages. A failure degrades a page to an
// empty table, never to an error.
#include <algorithm>

#include "common/access/guest_grants.hpp"
#include "common/access/guest_grants/internal.hpp"
#include "common/base/db.hpp"
#include "common/base/text.hpp"

namespace taluvex::guest_grants {

using namespace internal;

namespace {

// A WHERE clause with its parameters, in order.
struct Filter {
  // Either empty or complete with its leading space, so it can be appended directly after the
  // table name.
  std::string clause;
  // One entry per "?" in the clause, in the same order; adding a condition means adding its values
  // at the same place.
  std::vector<std::string> params;
};

// No status filter for "all" or an empty status. The search matches a name by prefix or a MAC
// anywhere; it is bound as is, so "%" and "_" act as wildcards.
Filter grant_filter(const std::string& status, const std::string& search) {
  // For status "active" and search " ab " the clause is " WHERE status = ? AND (name LIKE ... OR
  // mac LIKE ...)" and the parameters are "active", "ab", "ab".
  Filter filter;
  std::vector<std::string> conditions;
  if (!status.empty() && status != "all") {
    conditions.emplace_back("status = ?");
    filter.params.push_back(status);
  }
  // Stripped first, so a search of blanks alone counts as no search.
  const std::string wanted(text::strip(search));
  if (!wanted.empty()) {
    // The parentheses are needed because AND binds tighter than OR: without them a MAC match would
    // ignore the status filter. The text is pushed twice, once for each "?".
    conditions.emplace_back("(name LIKE ? || '%' OR mac LIKE '%' || ? || '%')");
    filter.params.push_back(wanted);
    filter.params.push_back(wanted);
  }
  if (!conditions.empty()) filter.clause = " WHERE " + text::join(conditions, " AND ");
  return filter;
}

// SQLite numbers parameters from 1. Returns the next free index, so that the caller can bind what
// follows the filter: after three parameters it is 4.
int bind_params(SQLite::Statement& query, const Filter& filter) {
  int index = 1;
  for (const auto& param : filter.params) query.bind(index++, param);
  return index;
}

// Points into the caller's counts, which must outlive the pointer. Expects a lower-case status,
// and null means that it has no counter of its own.
std::int64_t* count_of(StatusCounts& counts, const std::string& status) {
  if (status == "active") return &counts.active;
  if (status == "idle") return &counts.idle;
  if (status == "paused") return &counts.paused;
  if (status == "expired") return &counts.expired;
  if (status == "revoked") return &counts.revoked;
  return nullptr;
}

}  // namespace

std::vector<Grant> list_all_grants() {
  try {
    SQLite::Database conn = db::open_db(true);
    SQLite::Statement query(conn, std::string("SELECT * FROM guest_grants") + NEWEST_FIRST);
    return read_grants(query);
  } catch (const std::exception& e) {
    logger()->warn("list_all_grants failed: {}", e.what());
    return {};
  }
}

std::vector<Grant> list_active_grants() {
  try {
    SQLite::Database conn = db::open_db(true);
    // No ORDER BY, so callers must not rely on the order of the rows.
    SQLite::Statement query(conn, "SELECT * FROM guest_grants WHERE status='active'");
    return read_grants(query);
  } catch (const std::exception& e) {
    logger()->warn("list_active_grants failed: {}", e.what());
    return {};
  }
}

std::vector<Grant> list_grants_with_status(SQLite::Database& conn,
                                           const std::vector<std::string>& statuses) {
  if (statuses.empty()) return {};
  // Only the number of statuses shapes the SQL: two of them give "IN (?, ?)", and their texts are
  // bound below.
  const std::vector<std::string> marks(statuses.size(), "?");
  SQLite::Statement query(conn, "SELECT * FROM guest_grants WHERE status IN (" +
                                    text::join(marks, ", ") + ")" + NEWEST_FIRST);
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    query.bind(static_cast<int>(i) + 1, statuses[i]);
  }
  return read_grants(query);
}

GrantPage query_grants(const std::string& status, const std::string& search, std::int64_t offset,
                       std::int64_t limit) {
  try {
    const Filter filter = grant_filter(status, search);
    SQLite::Database conn = db::open_db(true);
    SQLite::Statement count(conn, "SELECT COUNT(*) FROM guest_grants" + filter.clause);
    bind_params(count, filter);
    // COUNT(*) without GROUP BY gives exactly one row even when nothing matches, so the result of
    // the step needs no test.
    count.executeStep();
    GrantPage page;
    page.total = count.getColumn(0).getInt64();

    SQLite::Statement rows(
        conn, "SELECT * FROM guest_grants" + filter.clause + NEWEST_FIRST + " LIMIT ? OFFSET ?");
    // With status and search both set, the filter takes 1 to 3, the limit 4 and the offset 5. An
    // offset past the last row gives an empty page whose total still counts the matches.
    const int next = bind_params(rows, filter);
    rows.bind(next, limit);
    rows.bind(next + 1, std::max<std::int64_t>(offset, 0));
    page.grants = read_grants(rows);
    return page;
  } catch (const std::exception& e) {
    logger()->warn("query_grants failed: {}", e.what());
    // A failure while reading the rows also drops the total already counted, so the caller gets an
    // empty page with total 0.
    return {};
  }
}

StatusCounts status_counts(const std::string& search) {
  StatusCounts counts;
  try {
    const Filter filter = grant_filter("all", search);
    SQLite::Database conn = db::open_db(true);
    SQLite::Statement query(conn, "SELECT status, COUNT(*) AS n FROM guest_grants" + filter.clause +
                                      " GROUP BY status");
    bind_params(query, filter);
    while (query.executeStep()) {
      // GROUP BY separates spellings that are one status here, so several groups can reach the
      // same counter. That is why the counts are added rather than assigned: 3 "idle" rows and 2
      // with an empty status give idle 5 and all 5.
      std::string status = text::lower(query.getColumn("status").getString());
      if (status.empty()) status = "idle";
      const std::int64_t n = query.getColumn("n").getInt64();
      counts.all += n;
      if (std::int64_t* known = count_of(counts, status)) *known += n;
    }
  } catch (const std::exception& e) {
    logger()->warn("status_counts failed: {}", e.what());
  }
  return counts;
}

}  // namespace taluvex::guest_grants
