/*
 * Queues sales in sale_records, numbered upward per identifier, then hands out the undelivered
 * ones in that order and marks them acknowledged. Appends run inside a transaction the caller
 * owns; the purchase variants add a savepoint, so a sale record that fails is undone without
 * undoing the purchase. Sales made while no identifier is available wait under PENDING_TLX_ID
 * until file_kept_in renumbers them into a real identifier's sequence, on its next append or
 * through file_kept_sales. Delivery pairs drain_unacked_batch with ack_up_to, which both depend on
 * the event_id order within one identifier.
 */
#include "common/records/sale_records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <utility>

#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "common/base/log.hpp"
#include "common/base/text.hpp"
#include "common/records/tlx_id.hpp"

namespace taluvex::sale_records {

namespace {

// The number is worked out inside the insert itself: an identifier whose highest is 7 gets 8, and
// one without rows gets 1. The identifier is therefore bound twice, first as the value and then
// for the lookup.
constexpr const char* INSERT_SQL =
    "INSERT INTO sale_records(tlx_id, event_id, ts_unix, code, c, m, k) VALUES (?, "
    "COALESCE((SELECT MAX(event_id) FROM sale_records WHERE tlx_id = ?), 0) + 1, ?, ?, ?, ?, ?) "
    "RETURNING event_id";

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> l = log::get("common.sale_records");
  return l;
}

bool valid_kind(const std::string& kind) {
  return std::find(std::begin(VALID_KINDS), std::end(VALID_KINDS), kind) != std::end(VALID_KINDS);
}

std::string kinds_tuple() {
  std::vector<std::string> quoted;
  for (const char* kind : VALID_KINDS) quoted.push_back(text::repr(kind));
  return fmt::format("({})", text::join(quoted, ", "));
}

// Every sale that is not queued leaves this line, so that it can be found in the journal.
void log_dropped(const Sale& sale, std::int64_t ts) {
  logger()->error("sale not queued: code={} c={} m={} k={} ts_unix={}", sale.code,
                  sale.paid_pesos, sale.minutes, sale.kind, ts);
}

// The sales kept without an identifier, filed under tlx_id after its own: their numbers, 1 up,
// move past its highest. The caller holds the write lock.
std::int64_t file_kept_in(SQLite::Database& conn, const std::string& tlx_id) {
  // Filing the kept sales under their own placeholder would only shift their numbers: 1 and 2
  // would become 3 and 4.
  if (tlx_id == PENDING_TLX_ID) return 0;
  SQLite::Statement highest(
      conn, "SELECT COALESCE(MAX(event_id), 0) FROM sale_records WHERE tlx_id = ?");
  db::bind_all(highest, tlx_id);
  // An aggregate without GROUP BY yields one row even when nothing matches, so the step's result
  // needs no check.
  highest.executeStep();
  const std::int64_t offset = highest.getColumn(0).getInt64();
  // With a highest number of 7, kept sales 1, 2 and 3 become 8, 9 and 10, which keeps their order
  // and avoids numbers already used.
  const int filed = db::statement(conn,
                                  "UPDATE sale_records SET tlx_id = ?, event_id = event_id + ? "
                                  "WHERE tlx_id = ?",
                                  tlx_id, offset, PENDING_TLX_ID)
                        .exec();
  if (filed > 0) {
    logger()->info("filed {} sale_records kept without an identifier under {}", filed, tlx_id);
  }
  return filed;
}

std::int64_t insert_in(SQLite::Database& conn, const std::string& tlx_id, std::int64_t ts,
                       const Sale& sale) {
  // Filing comes before the insert so that kept sales get lower numbers than the new one: after 8,
  // 9 and 10 above, this sale becomes 11.
  file_kept_in(conn, tlx_id);
  SQLite::Statement q(conn, INSERT_SQL);
  db::bind_all(q, tlx_id, tlx_id, ts, sale.code, sale.paid_pesos, sale.minutes, sale.kind);
  if (!q.executeStep()) throw std::runtime_error("the sale insert returned no event id");
  return q.getColumn(0).getInt64();  // q is reset when it goes, before any commit
}

}  // namespace

// Throws on an unknown kind before touching the database, and lets database errors through. The
// sale lasts once the caller commits, although the log line is written before that.
std::int64_t append_in(SQLite::Database& conn, const Sale& sale, const std::string& tlx_id) {
  if (!valid_kind(sale.kind)) {
    throw std::invalid_argument(fmt::format("append: invalid kind {} (expected one of {})",
                                            text::repr(sale.kind), kinds_tuple()));
  }
  const std::int64_t event_id =
      insert_in(conn, tlx_id, sale.ts_unix.value_or(clock::now_unix()), sale);
  logger()->info("sale_record queued: event_id={} code={} c={} m={} k={}", event_id, sale.code,
                 sale.paid_pesos, sale.minutes, sale.kind);
  return event_id;
}

// A failure here must not stop the sale, so it becomes an absent identifier, which
// append_under_savepoint replaces with PENDING_TLX_ID.
std::optional<std::string> identifier_for_sale(const hardware::Source& identity) {
  try {
    return tlx_id::read_or_generate(identity);
  } catch (const std::exception& e) {
    logger()->warn("append: TLX-ID not available, the sale is kept to be filed under it: {}",
                   e.what());
    return std::nullopt;
  }
}

namespace {

// The sale that make(conn) gives appended under a savepoint of the purchase's transaction; a
// failure of either is logged (the sale named in the journal) and undone alone.
template <typename Make>
std::optional<std::pair<Sale, std::int64_t>> append_under_savepoint(
    SQLite::Database& conn, const Sale& sale, const std::optional<std::string>& tlx_id,
    const Make& make) {
  // The time is fixed once, before anything can fail, so the stored row and the line for a dropped
  // sale carry the same one, and the dereference at the end has a value.
  const Sale stamped{sale.code, sale.paid_pesos, sale.minutes, sale.kind,
                     sale.ts_unix.value_or(clock::now_unix())};
  // Opened outside the try: if the savepoint itself cannot be made, there is nothing to roll back
  // to and the error goes to the caller.
  conn.exec("SAVEPOINT sale_record");
  try {
    const Sale made = make(conn, stamped);
    const std::int64_t event_id = append_in(conn, made, tlx_id.value_or(PENDING_TLX_ID));
    conn.exec("RELEASE sale_record");
    return std::pair{made, event_id};
  } catch (const std::exception& e) {
    logger()->error("append sale_record failed: {}", e.what());
  }
  // Undone alone; should the transaction itself be lost, the purchase's commit says so.
  conn.exec("ROLLBACK TO sale_record");
  // ROLLBACK TO undoes the changes but leaves the savepoint open, so it still has to be released.
  conn.exec("RELEASE sale_record");
  log_dropped(stamped, *stamped.ts_unix);
  return std::nullopt;
}

}  // namespace

// The sale is recorded as given. An absent result means that its record was undone while the
// purchase's transaction can go on.
std::optional<std::int64_t> append_with_purchase(SQLite::Database& conn, const Sale& sale,
                                                 const std::optional<std::string>& tlx_id) {
  const auto appended =
      append_under_savepoint(conn, sale, tlx_id, [](SQLite::Database&, const Sale& s) { return s; });
  if (!appended) return std::nullopt;
  return appended->second;
}

// Records what the totals hold beyond the extensions already queued for the same code, and returns
// the sale as recorded. Totals of 30 pesos and 300 minutes with extensions of 10 and 100 leave 20
// and 200.
std::optional<Sale> append_rest_with_purchase(SQLite::Database& conn, const Sale& totals,
                                              const std::optional<std::string>& tlx_id) {
  const auto appended =
      append_under_savepoint(conn, totals, tlx_id, [](SQLite::Database& c, const Sale& s) {
        // The sum is not limited to one identifier, so extensions still kept without one count
        // too. Without extensions both sums are 0 and the totals are recorded unchanged.
        SQLite::Statement q = db::statement(
            c, "SELECT COALESCE(SUM(c), 0), COALESCE(SUM(m), 0) FROM sale_records "
               "WHERE k = 'extend' AND code = ?", s.code);
        if (!q.executeStep()) throw std::runtime_error("the extensions' sum returned no row");
        return Sale{s.code, s.paid_pesos - q.getColumn(0).getInt64(),
                    s.minutes - q.getColumn(1).getInt64(), s.kind, s.ts_unix};
      });
  if (!appended) return std::nullopt;
  return appended->first;
}

// Unlike the appends for a purchase, this lets errors reach the caller, including an identifier
// that cannot be read.
std::int64_t file_kept_sales(const hardware::Source& identity) {
  const std::string tlx_id = tlx_id::read_or_generate(identity);
  // A database or table that does not exist yet holds no kept sales, so both cases answer 0 before
  // any lock is taken.
  if (!std::filesystem::exists(db::DB_PATH)) return 0;
  SQLite::Database conn = db::open_db(false);
  if (!conn.tableExists("sale_records")) return 0;
  // The write lock is taken before the highest number is read, so no other writer can use the
  // numbers about to be assigned.
  SQLite::Transaction txn = db::begin_immediate(conn);
  const std::int64_t filed = file_kept_in(conn, tlx_id);
  txn.commit();
  return filed;
}

// Reading marks nothing, so the same rows come back until ack_up_to covers them. With 5 to 9
// waiting and max_count 3, the batch is 5, 6, 7; acknowledging up to 7 leaves 8 and 9.
std::vector<BatchRecord> drain_unacked_batch(const std::string& tlx_id, std::int64_t max_count) {
  std::vector<BatchRecord> batch;
  try {
    SQLite::Database conn = db::open_db(true);
    SQLite::Statement q(conn,
                        "SELECT event_id AS id, ts_unix AS ts, code, c, m, k FROM sale_records "
                        "WHERE tlx_id = ? AND acked_at IS NULL ORDER BY event_id ASC LIMIT ?");
    db::bind_all(q, tlx_id, max_count);
    while (q.executeStep()) {
      batch.push_back({q.getColumn("id").getInt64(), q.getColumn("ts").getInt64(),
                       q.getColumn("code").getString(), q.getColumn("c").getInt64(),
                       q.getColumn("m").getInt64(), q.getColumn("k").getString()});
    }
  } catch (const std::exception& e) {
    logger()->error("drain_unacked_batch failed: {}", e.what());
    return {};
  }
  return batch;
}

std::int64_t count_unacked(const std::string& tlx_id) {
  try {
    SQLite::Database conn = db::open_db(true);
    SQLite::Statement q(conn,
                        "SELECT COUNT(*) FROM sale_records WHERE tlx_id = ? AND acked_at IS NULL");
    db::bind_all(q, tlx_id);
    return q.executeStep() ? q.getColumn(0).getInt64() : 0;
  } catch (const std::exception& e) {
    logger()->warn("count_unacked failed: {}", e.what());
    // A failed read looks like an empty queue to the caller; the warning tells them apart.
    return 0;
  }
}

std::int64_t ack_up_to(const std::string& tlx_id, std::int64_t event_id) {
  // Numbering starts at 1, so zero or less can cover no sale.
  if (event_id <= 0) return 0;
  const std::int64_t now = clock::now_unix();
  try {
    // Rows already acknowledged keep their first time, and repeating a call returns 0.
    const int acked = db::exec(
        "UPDATE sale_records SET acked_at = ? WHERE tlx_id = ? AND acked_at IS NULL AND "
        "event_id <= ?",
        now, tlx_id, event_id);
    logger()->info("acked {} sale_records up to event_id={}", acked, event_id);
    return acked;
  } catch (const std::exception& e) {
    logger()->error("ack_up_to failed: {}", e.what());
    return 0;
  }
}

std::vector<std::string> unacked_tlx_ids() {
  std::vector<std::string> ids;
  try {
    SQLite::Database conn = db::open_db(true);
    // Identifiers come in the order of their oldest waiting sale, with the name settling ties.
    // Sales under the placeholder are left out, as they must be filed before they can be reported
    // under an identifier.
    SQLite::Statement q(conn,
                        "SELECT tlx_id FROM sale_records WHERE acked_at IS NULL AND tlx_id != ? "
                        "GROUP BY tlx_id ORDER BY MIN(ts_unix), tlx_id");
    db::bind_all(q, PENDING_TLX_ID);
    while (q.executeStep()) ids.push_back(q.getColumn(0).getString());
  } catch (const std::exception& e) {
    logger()->error("unacked_tlx_ids failed: {}", e.what());
    return {};
  }
  return ids;
}

}  // namespace taluvex::sale_records
