// The one door to the state database: its path, connections, and the small reads the portal
// needs. Every connection waits up to 5 s on a lock held by another process.
#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace taluvex::db {

inline constexpr const char* DB_PATH = "/var/lib/taluvex/state.db";
inline constexpr int BUSY_TIMEOUT_MS = 5000;

// readonly opens "file:<DB_PATH>?mode=ro" and fails when the file does not exist; otherwise
// the file is opened read-write and created (mode 0600) when missing, its directory not.
// Writes go through an explicit transaction; closing without commit discards them.
SQLite::Database open_db(bool readonly = false);
// The same for another file (the coin daemon's own connection and tests' scratch files).
SQLite::Database open_path(const std::string& path, bool readonly = false);

// How many connections open_path has opened in this process so far, in all and read-write,
// for tests that show a hot path opens none, or no read-write one.
std::uint64_t connections_opened();
std::uint64_t read_write_connections_opened();

// A prepared statement on this thread's own read-only connection to the state database, for
// hot read paths (settings, the portal's lookups): opening a connection costs SQLite a parse
// of the whole schema, a statement on a kept one does not. Nothing is cached but the
// connection and its prepared statements; outside a ReadTransaction each read is its own
// autocommit statement (reset when this goes), so a value another process committed is seen
// by the next read. The connection is reopened after a read that failed and when DB_PATH now
// names another file (device or inode changed: replaced, or removed and created again), which
// is checked at every read outside a ReadTransaction and once inside one. A missing file fails
// as open_db(true) does. Never shared between threads; writes keep their own connections.
class SharedRead {
 public:
  explicit SharedRead(const std::string& sql);
  ~SharedRead();
  SharedRead(const SharedRead&) = delete;
  SharedRead& operator=(const SharedRead&) = delete;

  SQLite::Statement& operator*() const { return *statement_; }
  SQLite::Statement* operator->() const { return statement_; }

 private:
  SQLite::Statement* statement_ = nullptr;
  std::unique_ptr<SQLite::Statement> own_;  // when the kept one is in use further up
  bool* kept_in_use_ = nullptr;             // the kept statement's mark, when it is the one
  int uncaught_ = 0;
};

// The reads of one page as one read transaction on this thread's kept read-only connection:
// while one lives, every SharedRead of the thread (and every further ReadTransaction, which
// joins it) sees the database as it stood at the first read, and the connection's file is
// checked once, at that read, instead of at every statement. Nothing happens until a read
// runs, so a failure to open is still the failure of that read, as outside. A read that fails
// ends the transaction; the next read begins another on a fresh connection. Code that writes
// from what it read must not run inside one: its reads would not see what others committed
// since the first read (writes go through their own connections and are not seen by it either).
class ReadTransaction {
 public:
  ReadTransaction();
  ~ReadTransaction();
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;
};

// A number that changes whenever the database this thread reads may have changed since the last
// call: another connection committed (this process's or another's), or the thread's read-only
// connection was opened anew. For values worked out from the database and kept until then
// (settings, rates). Inside a ReadTransaction it is asked of SQLite once. Throws as a read does.
std::uint64_t read_version();

// Closes this thread's kept read-only connection unless a SharedRead of it is alive; the next
// read opens a new one. For code that needs the file to itself, such as a change of journal
// mode, which SQLite refuses while any other connection is open.
void close_shared_read();

// This thread's kept read-write connection to the state database, for a thread that writes
// often (the router API's database thread): a write on a kept connection spares SQLite the
// parse of the whole schema that every open costs. The holder runs its own transactions on it
// and nothing carries over to the next holder: when the holder leaves through an exception or
// with a transaction still open, the connection is closed and the next one opens it anew. It
// is also reopened when DB_PATH now names another file (device or inode changed), and opened
// as open_db() does (the file created when missing). One holder at a time per thread: a
// second one while the first lives throws std::logic_error, since it would run inside the
// first one's transaction. Never shared between threads.
class SharedWrite {
 public:
  SharedWrite();
  ~SharedWrite();
  SharedWrite(const SharedWrite&) = delete;
  SharedWrite& operator=(const SharedWrite&) = delete;

  SQLite::Database& operator*() const { return *conn_; }
  SQLite::Database* operator->() const { return conn_; }

 private:
  SQLite::Database* conn_ = nullptr;
  int uncaught_ = 0;
};

// BEGIN IMMEDIATE: for a transaction that reads and then writes, so that it waits for the
// write lock up front instead of failing at once when another process wrote in between.
SQLite::Transaction begin_immediate(SQLite::Database& conn);

// Binds each argument in order (1, 2, ...): integers and booleans as integers, text as text,
// an empty optional, nullptr or std::nullopt as NULL, a variant as the value it holds.
template <typename T>
void bind_one(SQLite::Statement& q, int index, const T& value) {
  if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::nullopt_t>) {
    q.bind(index);
  } else if constexpr (std::is_same_v<T, bool>) {
    q.bind(index, value ? 1 : 0);
  } else if constexpr (std::is_integral_v<T>) {
    q.bind(index, static_cast<std::int64_t>(value));
  } else if constexpr (std::is_same_v<T, std::string_view>) {
    q.bind(index, std::string(value));
  } else {
    q.bind(index, value);
  }
}
template <typename T>
void bind_one(SQLite::Statement& q, int index, const std::optional<T>& value) {
  if (value) {
    bind_one(q, index, *value);
  } else {
    q.bind(index);
  }
}
template <typename... Ts>
void bind_one(SQLite::Statement& q, int index, const std::variant<Ts...>& value) {
  std::visit([&](const auto& held) { bind_one(q, index, held); }, value);
}
template <typename... Args>
void bind_all(SQLite::Statement& q, const Args&... args) {
  int index = 0;
  (bind_one(q, ++index, args), ...);
}

// A statement on conn with its arguments bound, to step through or to execute in whatever
// transaction the caller holds.
template <typename... Args>
SQLite::Statement statement(SQLite::Database& conn, const std::string& sql, const Args&... args) {
  SQLite::Statement q(conn, sql);
  bind_all(q, args...);
  return q;
}

// Runs one statement with its arguments bound, in a transaction of its own on conn, and
// returns the number of rows it changed.
template <typename... Args>
int exec_in(SQLite::Database& conn, const std::string& sql, const Args&... args) {
  SQLite::Transaction txn(conn);
  const int changed = statement(conn, sql, args...).exec();
  txn.commit();
  return changed;
}

// The same on a new read-write connection to the state database, closed before it returns.
// Throws on failure; nothing is written then.
template <typename... Args>
int exec(const std::string& sql, const Args&... args) {
  SQLite::Database conn = open_db(false);
  return exec_in(conn, sql, args...);
}

// Adds a column when the table lacks it (an additive migration); true when it was added.
// table and definition are program constants.
bool add_column_if_missing(SQLite::Database& conn, const std::string& table,
                           const std::string& column, const std::string& definition);

std::int64_t count_coin_events_since(SQLite::Database& conn, std::int64_t ts_unix);
std::int64_t count_coin_events_total(SQLite::Database& conn);
std::optional<std::int64_t> latest_coin_event_ts(SQLite::Database& conn);
std::map<std::string, std::string> get_config(SQLite::Database& conn);
// Stores one config row as it is (inserted, or its value replaced), stamped now, in the
// caller's transaction: the one write of the config table.
void put_config(SQLite::Database& conn, const std::string& key, const std::string& value);

struct ActiveRate {
  std::int64_t id = 0;
  std::int64_t coins = 0;
  std::int64_t minutes = 0;
  std::int64_t validity_minutes = 0;
  std::string name;
  std::int64_t locked = 0;
};
// Active rates in ascending order of coins.
std::vector<ActiveRate> get_active_rates(SQLite::Database& conn);
// The same on this thread's kept read-only connection (SharedRead).
std::vector<ActiveRate> get_active_rates();

// Whether the table has the column (false for a missing table). The probe of every additive
// column migration; table and column are program constants.
bool has_column(SQLite::Database& conn, const std::string& table, const std::string& column);

// A nullable integer column as an optional.
std::optional<std::int64_t> optional_int(const SQLite::Column& column);

// True when the error is SQLite's unique or primary-key constraint failure.
bool is_unique_violation(const SQLite::Exception& e);

}  // namespace taluvex::db
