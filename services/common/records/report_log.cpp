/*
 * Logs reporting attempts in report_log and answers queries over that log and over the delivery
 * state of sale_records. A recorded attempt either folds into the newest row or becomes a new row
 * followed by pruning, all under one write transaction. Readers open connections of their own and
 * turn a failed read into empty or zero results. What ties the functions together is the row order
 * in NEWEST_FIRST: it decides which row can absorb a failure, which rows survive pruning and which
 * row status judges by.
 */
#include "common/records/report_log.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <memory>

#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "common/base/log.hpp"
#include "common/base/text.hpp"
#include "common/records/create_tables.hpp"

namespace taluvex::report_log {

namespace {

// The id settles ties, so two attempts within the same second still have a definite newest row.
// The leading space lets the text be appended directly to a query.
constexpr const char* NEWEST_FIRST = " ORDER BY last_at DESC, id DESC";

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> l = log::get("report_log");
  return l;
}

// A stored attempt count of 0 or NULL reads as the one attempt the row stands for.
std::int64_t attempts_of(const SQLite::Column& column) {
  // SQLite reads NULL as 0 through getInt64, so one comparison covers both cases.
  const std::int64_t n = column.getInt64();
  return n == 0 ? 1 : n;
}

// Folds the failure into the newest row when that is the same failure; false otherwise.
bool coalesce(SQLite::Database& conn, const std::string& kind, const std::string& err,
              std::int64_t ts) {
  // Just one row is compared, so a different failure or a success in between ends the run:
  // failures A, B, A make three rows. An empty table has nothing to fold into and returns false.
  SQLite::Statement newest(
      conn, std::string("SELECT id, kind, ok, error FROM report_log") + NEWEST_FIRST + " LIMIT 1");
  if (!newest.executeStep()) return false;
  // The stored text was stripped and cut before it was inserted, so err must have gone through the
  // same steps or a long error would never match itself.
  const bool same = newest.getColumn("ok").getInt64() == 0 &&
                    newest.getColumn("kind").getString() == kind &&
                    newest.getColumn("error").getString() == err;
  if (!same) return false;
  const std::int64_t id = newest.getColumn("id").getInt64();
  // The id is copied out first because the columns are gone after the reset, which ends the read
  // before the same table is updated.
  newest.reset();
  // first_at stays as it was, so status can tell when the failure began: failures at 100 and 160
  // give first_at 100, last_at 160, attempts 2. The trigger and event figures remain those of the
  // first attempt.
  SQLite::Statement update(conn, "UPDATE report_log SET attempts = attempts + 1, last_at = ? WHERE id = ?");
  db::bind_all(update, ts, id);
  update.exec();
  return true;
}

// Must run in the caller's transaction, so that the new row and the pruning take effect together.
// Both times start as ts; later folds move last_at alone.
void insert_and_prune(SQLite::Database& conn, const std::string& kind, bool ok,
                      const AttemptDetails& d, const std::string& err, std::int64_t ts) {
  SQLite::Statement insert(
      conn,
      "INSERT INTO report_log (kind, trigger, first_at, last_at, attempts, ok, events_sent, "
      "events_acked, queued_after, error) VALUES (?,?,?,?,1,?,?,?,?,?)");
  db::bind_all(insert, kind, text::cut(d.trigger, TRIGGER_MAX), ts, ts, ok, d.events_sent,
               d.events_acked, d.queued_after, err);
  insert.exec();
  // Pruning ranks rows by last_at before id, so a long-running folded failure counts as recent
  // however old its id is. With 401 rows, one goes.
  SQLite::Statement prune(conn,
                          std::string("DELETE FROM report_log WHERE id NOT IN (SELECT id FROM "
                                      "report_log") +
                              NEWEST_FIRST + " LIMIT ?)");
  db::bind_all(prune, MAX_ROWS);
  prune.exec();
}

}  // namespace

void init() { records::create_tables(SCHEMA_SQL, *logger(), "report_log"); }

void record(const std::string& kind, bool ok, const AttemptDetails& details) {
  const std::int64_t ts = details.now.value_or(clock::now_unix());
  // Stripping comes before cutting, so surrounding blanks do not use up the ERROR_MAX allowance.
  const std::string err = text::cut(text::strip(details.error), ERROR_MAX);
  try {
    SQLite::Database conn = db::open_db(false);
    // The newest row is read before the write: take the write lock first.
    SQLite::Transaction txn = db::begin_immediate(conn);
    // A success skips coalesce through the short circuit. A failure reaches the insert when
    // coalesce found no matching newest row.
    if (ok || !coalesce(conn, kind, err, ts)) insert_and_prune(conn, kind, ok, details, err, ts);
    txn.commit();
  } catch (const std::exception& e) {
    logger()->debug("report_log record failed: {}", e.what());
  }
}

std::vector<Attempt> recent(std::int64_t limit, std::int64_t offset) {
  std::vector<Attempt> rows;
  try {
    SQLite::Database conn = db::open_db(true);
    SQLite::Statement q(conn,
                        std::string("SELECT id, kind, trigger, first_at, last_at, attempts, ok, "
                                    "events_sent, events_acked, queued_after, error FROM "
                                    "report_log") +
                            NEWEST_FIRST + " LIMIT ? OFFSET ?");
    db::bind_all(q, limit, offset);
    while (q.executeStep()) {
      rows.push_back({q.getColumn("id").getInt64(), q.getColumn("kind").getString(),
                      q.getColumn("trigger").getString(), q.getColumn("first_at").getInt64(),
                      q.getColumn("last_at").getInt64(), attempts_of(q.getColumn("attempts")),
                      q.getColumn("ok").getInt64() != 0, q.getColumn("events_sent").getInt64(),
                      q.getColumn("events_acked").getInt64(),
                      q.getColumn("queued_after").getInt64(), q.getColumn("error").getString()});
    }
  } catch (const std::exception& e) {
    logger()->debug("report_log recent failed: {}", e.what());
    // Rows gathered before the error are dropped, so a caller gets the whole page or nothing.
    return {};
  }
  return rows;
}

// An unreadable table and an empty one both answer 0, here without a log line.
std::int64_t count() {
  try {
    SQLite::Database conn = db::open_db(true);
    return conn.execAndGet("SELECT COUNT(*) FROM report_log").getInt64();
  } catch (const std::exception&) {
    return 0;
  }
}

Status status(const std::optional<std::string>& tlx_id) {
  Status s;
  try {
    SQLite::Database conn = db::open_db(true);
    // An empty identifier is treated like an absent one: the sales of every identifier are
    // counted.
    const bool one_box = tlx_id && !tlx_id->empty();
    // Each IS NULL test yields 0 or 1, so SUM counts rows, and COALESCE covers an empty table.
    // With sales at 100 (acked), 200 and 300 (both waiting), this gives pending 2, synced 1 and
    // oldest 200, as MIN ignores the NULL that the CASE gives for acked rows.
    SQLite::Statement q(conn,
                        std::string("SELECT COALESCE(SUM(acked_at IS NULL),0), "
                                    "COALESCE(SUM(acked_at IS NOT NULL),0), "
                                    "COALESCE(MIN(CASE WHEN acked_at IS NULL THEN ts_unix "
                                    "END),0) FROM sale_records") +
                            (one_box ? " WHERE tlx_id = ?" : ""));
    if (one_box) db::bind_all(q, *tlx_id);
    if (q.executeStep()) {
      s.pending = q.getColumn(0).getInt64();
      s.synced = q.getColumn(1).getInt64();
      s.oldest_pending_at = q.getColumn(2).getInt64();
    }
  } catch (const std::exception& e) {
    logger()->debug("report_log status: sales queue read failed: {}", e.what());
  }
  try {
    SQLite::Database conn = db::open_db(true);
    // The search covers the rows still kept, so this is 0 when no success has survived pruning.
    s.last_ok_at =
        conn.execAndGet("SELECT COALESCE(MAX(last_at),0) FROM report_log WHERE ok = 1").getInt64();
    SQLite::Statement newest(conn,
                             std::string("SELECT ok, first_at, last_at, attempts, error FROM "
                                         "report_log") +
                                 NEWEST_FIRST + " LIMIT 1");
    if (newest.executeStep()) {
      s.last_attempt_at = newest.getColumn("last_at").getInt64();
      if (newest.getColumn("ok").getInt64() == 0) {
        s.failing = true;
        // This is the start of the newest row's own run, so a change of kind or error text starts
        // it anew.
        s.failing_since = newest.getColumn("first_at").getInt64();
        s.fail_attempts = attempts_of(newest.getColumn("attempts"));
        s.last_error = newest.getColumn("error").getString();
      }
    }
  } catch (const std::exception& e) {
    logger()->debug("report_log status: attempt read failed: {}", e.what());
  }
  return s;
}

std::vector<SaleState> sales_with_state(std::int64_t limit, std::int64_t offset,
                                        const std::string& only) {
  std::string clause;
  // The caller's word picks one of two fixed clauses and is never placed in the SQL text; other
  // words leave the clause empty. The trailing space separates it from ORDER BY.
  if (only == "pending") clause = "WHERE acked_at IS NULL ";
  if (only == "synced") clause = "WHERE acked_at IS NOT NULL ";
  std::vector<SaleState> rows;
  try {
    SQLite::Database conn = db::open_db(true);
    SQLite::Statement q(conn,
                        "SELECT event_id, ts_unix, code, c, m, k, acked_at, tlx_id FROM "
                        "sale_records " +
                            clause + "ORDER BY ts_unix DESC, event_id DESC LIMIT ? OFFSET ?");
    db::bind_all(q, limit, offset);
    while (q.executeStep()) {
      // Read once and used twice below, so synced and acked_at cannot disagree.
      const std::optional<std::int64_t> acked_at = db::optional_int(q.getColumn("acked_at"));
      rows.push_back({q.getColumn("event_id").getInt64(), q.getColumn("ts_unix").getInt64(),
                      q.getColumn("code").getString(), q.getColumn("c").getInt64(),
                      q.getColumn("m").getInt64(), q.getColumn("k").getString(), acked_at,
                      acked_at.has_value(), q.getColumn("tlx_id").getString()});
    }
  } catch (const std::exception& e) {
    logger()->debug("sales_with_state failed: {}", e.what());
    return {};
  }
  return rows;
}

SalesCounts sales_counts() {
  SalesCounts counts;
  try {
    SQLite::Database conn = db::open_db(true);
    // One statement takes all three figures from the same state of the table, so pending and
    // synced add up to all.
    SQLite::Statement q(conn,
                        "SELECT COUNT(*), COALESCE(SUM(acked_at IS NULL),0), "
                        "COALESCE(SUM(acked_at IS NOT NULL),0) FROM sale_records");
    if (q.executeStep()) {
      counts.all = q.getColumn(0).getInt64();
      counts.pending = q.getColumn(1).getInt64();
      counts.synced = q.getColumn(2).getInt64();
    }
  } catch (const std::exception& e) {
    logger()->debug("sales_counts failed: {}", e.what());
  }
  return counts;
}

}  // namespace taluvex::report_log
