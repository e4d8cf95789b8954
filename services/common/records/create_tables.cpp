/*
 * Runs a caller's schema script on one connection inside one transaction: a statement that fails
 * halfway undoes those before it, since the transaction rolls back when destroyed uncommitted.
 */
#include "common/records/create_tables.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Transaction.h>

#include "common/base/db.hpp"

namespace taluvex::records {

void create_tables(const char* schema_sql, spdlog::logger& log, std::string_view what) {
  try {
    SQLite::Database conn = db::open_db(false);
    SQLite::Transaction txn(conn);
    conn.exec(schema_sql);
    txn.commit();
  } catch (const std::exception& e) {
    log.warn("{} init failed: {}", what, e.what());
  }
}

}  // namespace taluvex::records
