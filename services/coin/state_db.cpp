#include "coin/state_db.hpp"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "coin/logger.hpp"
#include "common/base/db.hpp"
#include "common/base/text.hpp"
#include "common/config/schema.hpp"

namespace taluvex::coin {

namespace {

constexpr std::size_t QUICK_CHECK_LINES = 3;

[[noreturn]] void unusable(const std::string& reason) {
  throw std::runtime_error(fmt::format("cannot use the state database {}: {}", db::DB_PATH, reason));
}

void quick_check(SQLite::Database& conn) {
  SQLite::Statement q(conn, "PRAGMA quick_check(coin_events)");
  std::vector<std::string> problems;
  while (problems.size() < QUICK_CHECK_LINES && q.executeStep()) {
    std::string line = q.getColumn(0).getString();
    if (line != "ok") problems.push_back(std::move(line));
  }
  if (!problems.empty()) throw std::runtime_error("quick_check: " + text::join(problems, "; "));
}

// The row goes as far as the journal file before it is rolled back: a rollback of a page
// that never left the cache would pass on a full disk.
void insert_and_roll_back(SQLite::Database& conn) {
  SQLite::Transaction probe(conn, SQLite::TransactionBehavior::IMMEDIATE);
  insert_coin_event(conn, 0, 0);
  const int rc = sqlite3_db_cacheflush(conn.getHandle());
  if (rc != SQLITE_OK) throw std::runtime_error(sqlite3_errstr(rc));
}

bool is_row(SQLite::Database& conn, const Coin& coin) {
  SQLite::Statement q(conn,
                      "SELECT 1 FROM coin_events WHERE ts_unix = ? AND ts_monotonic_ns = ?");
  db::bind_all(q, coin.ts_unix, coin.ts_monotonic_ns);
  return q.executeStep();
}

}  // namespace

SQLite::Database open_state_db() {
  try {
    SQLite::Database conn = schema::init_db();
    // A coin row is synced to disk before it counts: the shared setting NORMAL leaves the
    // last commits of every connection to the next checkpoint, and a power cut takes them
    // (and a replayed spool is emptied right after its rows are committed). One sync of the
    // log per coin, which also carries every commit of the other services before it.
    conn.exec("PRAGMA synchronous=FULL");
    return conn;
  } catch (const std::exception& e) {
    unusable(e.what());
  }
}

void check_for_coins(SQLite::Database& conn) {
  try {
    quick_check(conn);
    insert_and_roll_back(conn);
  } catch (const std::exception& e) {
    unusable(e.what());
  }
}

void insert_coin_event(SQLite::Database& conn, std::int64_t ts_unix, std::int64_t ts_monotonic_ns) {
  SQLite::Statement insert(conn, "INSERT INTO coin_events(ts_unix, ts_monotonic_ns) VALUES (?, ?)");
  db::bind_all(insert, ts_unix, ts_monotonic_ns);
  insert.exec();
}

std::size_t replay_spool(SQLite::Database& conn, CoinSpool& spool) {
  const CoinSpool::Contents spooled = spool.read();
  if (spooled.damaged > 0) {
    logger()->warn("coin spool: {} damaged record(s) skipped", spooled.damaged);
  }
  if (spooled.coins.empty()) {
    if (spooled.damaged > 0) spool.clear();
    return 0;
  }
  std::size_t stored = 0;
  SQLite::Transaction txn(conn, SQLite::TransactionBehavior::IMMEDIATE);
  for (const Coin& coin : spooled.coins) {
    if (is_row(conn, coin)) continue;
    insert_coin_event(conn, coin.ts_unix, coin.ts_monotonic_ns);
    ++stored;
  }
  txn.commit();
  spool.clear();
  logger()->info("coin spool: {} coin(s) stored with their original time stamps", stored);
  return stored;
}

std::optional<FileId> file_id(const std::filesystem::path& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

}  // namespace taluvex::coin
