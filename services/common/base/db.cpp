#include "common/base/db.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>

#include "common/base/clock.hpp"

namespace taluvex::db {

namespace {

std::atomic<std::uint64_t> g_opened{0};
std::atomic<std::uint64_t> g_opened_read_write{0};
// Tells the read-only connections of the process apart, for read_version.
std::atomic<std::uint32_t> g_read_connections{0};

// SQLite keeps a process-wide count of its memory under one mutex that every allocation
// takes, so the web workers' reads would queue on each other there; nothing here reads the
// count. It can only be turned off before SQLite first starts.
void configure_sqlite() {
  static const int done = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  static_cast<void>(done);
}

// Waits for another connection's lock in steps of half a millisecond for its first 50 ms, then
// of 2 ms, up to BUSY_TIMEOUT_MS. SQLite's own wait backs off to steps of up to 100 ms: behind
// the session pass's train of short transactions such a waiter keeps waking into the next one
// and waits for most of the train, where this one takes the first gap between two. A wait past
// the first steps is behind a long write (a restore, a large batch), which the waiters' wake-ups
// would only slow on a small board.
int wait_for_lock(void*, int attempts) {
  constexpr std::chrono::milliseconds SHORT_WAIT{50};
  thread_local std::chrono::steady_clock::time_point since;
  const auto now = std::chrono::steady_clock::now();
  if (attempts == 0) since = now;
  const auto waited = now - since;
  if (waited >= std::chrono::milliseconds(BUSY_TIMEOUT_MS)) return 0;
  std::this_thread::sleep_for(waited < SHORT_WAIT ? std::chrono::microseconds(500)
                                                  : std::chrono::microseconds(2000));
  return 1;
}

SQLite::Database waiting_for_locks(SQLite::Database conn) {
  sqlite3_busy_handler(conn.getHandle(), wait_for_lock, nullptr);
  return conn;
}

}  // namespace

SQLite::Database open_path(const std::string& path, bool readonly) {
  configure_sqlite();
  g_opened.fetch_add(1, std::memory_order_relaxed);
  if (!readonly) g_opened_read_write.fetch_add(1, std::memory_order_relaxed);
  if (readonly) {
    return waiting_for_locks(SQLite::Database(
        "file:" + path + "?mode=ro", SQLite::OPEN_READONLY | SQLite::OPEN_URI, BUSY_TIMEOUT_MS));
  }
  // The database holds secrets in the clear: create it private before SQLite does. Its -wal
  // and -shm files take the same mode.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
  return waiting_for_locks(
      SQLite::Database(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, BUSY_TIMEOUT_MS));
}

SQLite::Database open_db(bool readonly) { return open_path(DB_PATH, readonly); }

std::uint64_t connections_opened() { return g_opened.load(std::memory_order_relaxed); }
std::uint64_t read_write_connections_opened() {
  return g_opened_read_write.load(std::memory_order_relaxed);
}

namespace {

// This thread's read-only connection and its statements. While a SharedRead lives the
// connection stays as it is; a reopen waits until the last one has gone. While a
// ReadTransaction lives, the first read begins a transaction that the last one commits.
struct Reader {
  struct Kept {
    std::unique_ptr<SQLite::Statement> statement;
    bool in_use = false;
  };

  std::optional<SQLite::Database> conn;
  dev_t dev = 0;
  ino_t ino = 0;
  std::uint32_t generation = 0;
  std::unordered_map<std::string, Kept> kept;
  int active = 0;
  int scopes = 0;
  bool in_transaction = false;
  std::optional<std::uint64_t> version;  // read_version, inside a transaction
  bool broken = false;

  void close() {
    kept.clear();
    conn.reset();
    broken = false;
    in_transaction = false;
    version.reset();
  }

  // BEGIN and COMMIT, kept like the reads.
  void run(const std::string& sql) {
    Kept& k = kept[sql];
    if (!k.statement) k.statement = std::make_unique<SQLite::Statement>(*conn, sql);
    k.statement->reset();
    k.statement->exec();
  }

  SQLite::Database& connection() {
    if (broken && active == 0) close();
    // The file was checked when the transaction began, and the transaction reads that one.
    if (in_transaction) return *conn;
    struct stat st {};
    if (stat(DB_PATH, &st) != 0) {
      const int err = errno;
      if (active == 0) close();
      throw std::runtime_error(std::string("unable to open database file ") + DB_PATH + ": " +
                               std::strerror(err));
    }
    if (active > 0) return *conn;
    if (conn && (broken || st.st_dev != dev || st.st_ino != ino)) close();
    if (!conn) {
      conn.emplace(open_db(true));
      dev = st.st_dev;
      ino = st.st_ino;
      generation = g_read_connections.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    if (scopes > 0) {
      try {
        run("BEGIN");
      } catch (...) {
        close();
        throw;
      }
      in_transaction = true;
    }
    return *conn;
  }

  void end_transaction() {
    if (!in_transaction) return;
    try {
      run("COMMIT");
      in_transaction = false;
      version.reset();
    } catch (const std::exception&) {
      broken = true;
    }
    if (broken && active == 0) close();
  }
};

thread_local Reader t_reader;

// The identity of the file DB_PATH names now; none when it names nothing.
std::optional<std::pair<dev_t, ino_t>> db_file_id() {
  struct stat st {};
  if (stat(DB_PATH, &st) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

// This thread's read-write connection and the file it was opened on.
struct Writer {
  std::optional<SQLite::Database> conn;
  std::optional<std::pair<dev_t, ino_t>> file;
  bool held = false;
};

thread_local Writer t_writer;

}  // namespace

SharedRead::SharedRead(const std::string& sql) : uncaught_(std::uncaught_exceptions()) {
  Reader& reader = t_reader;
  SQLite::Database& conn = reader.connection();
  Reader::Kept& kept = reader.kept[sql];
  try {
    if (!kept.statement) {
      kept.statement = std::make_unique<SQLite::Statement>(conn, sql);
    } else if (kept.in_use) {
      own_ = std::make_unique<SQLite::Statement>(conn, sql);
    }
  } catch (...) {
    if (!kept.statement) reader.kept.erase(sql);
    if (reader.active == 0) reader.close();
    throw;
  }
  statement_ = own_ ? own_.get() : kept.statement.get();
  if (!own_) {
    kept.in_use = true;
    kept_in_use_ = &kept.in_use;
  }
  ++reader.active;
}

SharedRead::~SharedRead() {
  Reader& reader = t_reader;
  bool failed = std::uncaught_exceptions() > uncaught_;
  try {
    statement_->reset();
    statement_->clearBindings();
  } catch (const std::exception&) {
    failed = true;
  }
  if (kept_in_use_) *kept_in_use_ = false;
  own_.reset();
  if (failed) reader.broken = true;
  if (--reader.active == 0 && reader.broken) reader.close();
}

ReadTransaction::ReadTransaction() { ++t_reader.scopes; }

ReadTransaction::~ReadTransaction() {
  Reader& reader = t_reader;
  if (--reader.scopes == 0) reader.end_transaction();
}

std::uint64_t read_version() {
  Reader& reader = t_reader;
  if (reader.in_transaction && reader.version) return *reader.version;
  SharedRead q("PRAGMA data_version");
  q->executeStep();
  const std::uint64_t version = (std::uint64_t{reader.generation} << 32) |
                                static_cast<std::uint32_t>(q->getColumn(0).getInt64());
  if (reader.in_transaction) reader.version = version;
  return version;
}

void close_shared_read() {
  if (t_reader.active == 0) t_reader.close();
}

SharedWrite::SharedWrite() : uncaught_(std::uncaught_exceptions()) {
  Writer& writer = t_writer;
  if (writer.held) throw std::logic_error("this thread holds its write connection already");
  if (writer.conn && db_file_id() != writer.file) writer.conn.reset();
  if (!writer.conn) {
    writer.conn.emplace(open_db(false));
    writer.file = db_file_id();
  }
  writer.held = true;
  conn_ = &*writer.conn;
}

SharedWrite::~SharedWrite() {
  Writer& writer = t_writer;
  writer.held = false;
  const bool failed = std::uncaught_exceptions() > uncaught_;
  if (failed || sqlite3_get_autocommit(conn_->getHandle()) == 0) writer.conn.reset();
}

SQLite::Transaction begin_immediate(SQLite::Database& conn) {
  return SQLite::Transaction(conn, SQLite::TransactionBehavior::IMMEDIATE);
}

std::int64_t count_coin_events_since(SQLite::Database& conn, std::int64_t ts_unix) {
  SQLite::Statement q =
      statement(conn, "SELECT COUNT(*) FROM coin_events WHERE ts_unix >= ?", ts_unix);
  q.executeStep();
  return q.getColumn(0).getInt64();
}

std::int64_t count_coin_events_total(SQLite::Database& conn) {
  SQLite::Statement q(conn, "SELECT COUNT(*) FROM coin_events");
  q.executeStep();
  return q.getColumn(0).getInt64();
}

std::optional<std::int64_t> latest_coin_event_ts(SQLite::Database& conn) {
  SQLite::Statement q(conn, "SELECT MAX(ts_unix) FROM coin_events");
  q.executeStep();
  return optional_int(q.getColumn(0));
}

std::map<std::string, std::string> get_config(SQLite::Database& conn) {
  std::map<std::string, std::string> out;
  SQLite::Statement q(conn, "SELECT key, value FROM config");
  while (q.executeStep()) out[q.getColumn(0).getString()] = q.getColumn(1).getString();
  return out;
}

void put_config(SQLite::Database& conn, const std::string& key, const std::string& value) {
  statement(conn,
            "INSERT INTO config(key, value, updated_at) VALUES (?, ?, ?) "
            "ON CONFLICT(key) DO UPDATE SET value = excluded.value, "
            "updated_at = excluded.updated_at",
            key, value, clock::now_unix())
      .exec();
}

namespace {

constexpr const char* ACTIVE_RATES_SQL =
    "SELECT id, coins, minutes, validity_minutes, name, locked FROM rates "
    "WHERE active = 1 ORDER BY coins ASC";

std::vector<ActiveRate> active_rates_of(SQLite::Statement& q) {
  std::vector<ActiveRate> out;
  while (q.executeStep()) {
    out.push_back(ActiveRate{q.getColumn("id").getInt64(), q.getColumn("coins").getInt64(),
                             q.getColumn("minutes").getInt64(),
                             q.getColumn("validity_minutes").getInt64(),
                             q.getColumn("name").getString(), q.getColumn("locked").getInt64()});
  }
  return out;
}

}  // namespace

std::vector<ActiveRate> get_active_rates(SQLite::Database& conn) {
  SQLite::Statement q(conn, ACTIVE_RATES_SQL);
  return active_rates_of(q);
}

std::vector<ActiveRate> get_active_rates() {
  SharedRead q(ACTIVE_RATES_SQL);
  return active_rates_of(*q);
}

bool has_column(SQLite::Database& conn, const std::string& table, const std::string& column) {
  return statement(conn, "SELECT 1 FROM pragma_table_info(?) WHERE name = ?", table, column)
      .executeStep();
}

std::optional<std::int64_t> optional_int(const SQLite::Column& column) {
  if (column.isNull()) return std::nullopt;
  return column.getInt64();
}

bool is_unique_violation(const SQLite::Exception& e) {
  const int x = e.getExtendedErrorCode();
  return x == SQLITE_CONSTRAINT_UNIQUE || x == SQLITE_CONSTRAINT_PRIMARYKEY;
}

bool add_column_if_missing(SQLite::Database& conn, const std::string& table,
                           const std::string& column, const std::string& definition) {
  if (has_column(conn, table, column)) return false;
  conn.exec("ALTER TABLE " + table + " ADD COLUMN " + column + " " + definition);
  return true;
}

}  // namespace taluvex::db
