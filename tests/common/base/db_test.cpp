// The db module on the real state database file: connection modes, the read helpers, the
// write helper binding a parameter pack, the additive migration and the config upsert.
#include "common/base/db.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/base/clock.hpp"
#include "support.hpp"

namespace db = taluvex::db;
using taluvex::testing::count_rows;
using taluvex::testing::exec_sql;

namespace {

// The tables the helpers read, as the schema defines them in part.
void make_tables() {
  exec_sql(
      "CREATE TABLE config (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at INTEGER NOT "
      "NULL);"
      "CREATE TABLE coin_events (id INTEGER PRIMARY KEY AUTOINCREMENT, ts_unix INTEGER NOT NULL, "
      "ts_monotonic_ns INTEGER NOT NULL);"
      "CREATE TABLE rates (id INTEGER PRIMARY KEY AUTOINCREMENT, coins INTEGER NOT NULL, "
      "minutes INTEGER NOT NULL, validity_minutes INTEGER NOT NULL, name TEXT NOT NULL, active "
      "INTEGER NOT NULL DEFAULT 1, locked INTEGER NOT NULL DEFAULT 0);"
      "INSERT INTO rates(coins, minutes, validity_minutes, name, locked) VALUES "
      "(10, 120, 240, 'P10', 0), (1, 12, 24, 'P1', 1), (5, 60, 120, 'P5', 0)");
}

class Database : public ::testing::Test {
 protected:
  void SetUp() override { taluvex::testing::remove_db(); }
  void TearDown() override { taluvex::clock::unpin(); }
};

}  // namespace

// A temporary table lives as long as its connection: seen again, the connection was kept.
bool same_write_connection_as_before() {
  db::SharedWrite conn;
  const bool kept =
      conn->execAndGet("SELECT COUNT(*) FROM temp.sqlite_master WHERE name = 'mark'").getInt64() ==
      1;
  conn->exec("CREATE TEMP TABLE IF NOT EXISTS mark(x)");
  return kept;
}

TEST_F(Database, SharedWriteKeepsOneConnectionAndReopensAfterTrouble) {
  make_tables();
  EXPECT_FALSE(same_write_connection_as_before());
  EXPECT_TRUE(same_write_connection_as_before());
  {
    db::SharedWrite conn;
    EXPECT_THROW(db::SharedWrite(), std::logic_error);  // one holder per thread
    SQLite::Transaction txn(*conn);
    conn->exec("INSERT INTO config(key, value, updated_at) VALUES ('kept', 'v', 1)");
    txn.commit();
  }
  EXPECT_EQ(count_rows("config"), 1);  // committed, and seen by another connection
  EXPECT_TRUE(same_write_connection_as_before());

  // A holder that leaves through an exception: whatever it left behind goes with the
  // connection.
  EXPECT_THROW(
      {
        db::SharedWrite conn;
        conn->exec("BEGIN");
        conn->exec("INSERT INTO config(key, value, updated_at) VALUES ('lost', 'v', 1)");
        throw std::runtime_error("handler failed");
      },
      std::runtime_error);
  EXPECT_FALSE(same_write_connection_as_before());
  EXPECT_EQ(count_rows("config"), 1);

  // A transaction left open without an exception is not carried over either.
  {
    db::SharedWrite conn;
    conn->exec("BEGIN IMMEDIATE");
    conn->exec("INSERT INTO config(key, value, updated_at) VALUES ('open', 'v', 1)");
  }
  EXPECT_FALSE(same_write_connection_as_before());
  EXPECT_EQ(count_rows("config"), 1);

  // The file replaced: the next write lands in the new one.
  taluvex::testing::remove_db();
  make_tables();
  EXPECT_FALSE(same_write_connection_as_before());
  {
    db::SharedWrite conn;
    conn->exec("INSERT INTO config(key, value, updated_at) VALUES ('new file', 'v', 1)");
  }
  EXPECT_EQ(count_rows("config"), 1);
}

TEST_F(Database, ReadHelpers) {
  make_tables();
  auto conn = db::open_db();
  EXPECT_EQ(db::count_coin_events_total(conn), 0);
  EXPECT_EQ(db::count_coin_events_since(conn, 0), 0);
  EXPECT_EQ(db::latest_coin_event_ts(conn), std::nullopt);
  conn.exec(
      "INSERT INTO coin_events(ts_unix, ts_monotonic_ns) VALUES (100, 1), (200, 2), (300, 3)");
  EXPECT_EQ(db::count_coin_events_total(conn), 3);
  EXPECT_EQ(db::count_coin_events_since(conn, 200), 2);  // inclusive bound
  EXPECT_EQ(db::latest_coin_event_ts(conn), 300);
  conn.exec("UPDATE rates SET active = 0 WHERE coins = 5");
  conn.exec("INSERT INTO rates(coins, minutes, validity_minutes, name) VALUES (3, 30, 60, 'P3')");
  std::vector<std::int64_t> coins;
  for (const auto& r : db::get_active_rates(conn)) coins.push_back(r.coins);
  EXPECT_EQ(coins, (std::vector<std::int64_t>{1, 3, 10}));
  coins.clear();
  for (const auto& r : db::get_active_rates()) coins.push_back(r.coins);  // the kept connection
  EXPECT_EQ(coins, (std::vector<std::int64_t>{1, 3, 10}));
  conn.exec("INSERT INTO config VALUES ('not_a_setting', 'x', 0)");
  EXPECT_EQ(db::get_config(conn).at("not_a_setting"), "x");
}

TEST_F(Database, ConnectionModes) {
  EXPECT_THROW(db::open_db(true), SQLite::Exception);  // no file yet
  { db::open_db(false); }
  EXPECT_TRUE(std::filesystem::exists(db::DB_PATH));
  make_tables();
  {
    auto ro = db::open_db(true);
    EXPECT_THROW(ro.exec("INSERT INTO coin_events(ts_unix, ts_monotonic_ns) VALUES (1, 1)"),
                 SQLite::Exception);
  }
  {
    auto rw = db::open_db();
    SQLite::Transaction tx(rw);
    rw.exec("INSERT INTO coin_events(ts_unix, ts_monotonic_ns) VALUES (1, 1)");
  }  // closed without commit
  auto check = db::open_db(true);
  EXPECT_EQ(db::count_coin_events_total(check), 0);
}

TEST_F(Database, WriteHelperBindsEveryKindOfArgument) {
  db::exec("CREATE TABLE t (n, s, o, b, v)");
  using Held = std::variant<std::nullptr_t, std::int64_t, std::string>;
  const std::optional<std::int64_t> none;
  EXPECT_EQ(db::exec("INSERT INTO t VALUES (?, ?, ?, ?, ?)", 7, std::string_view("view"), none,
                     true, Held(std::string("held"))),
            1);
  EXPECT_EQ(
      db::exec("INSERT INTO t VALUES (?, ?, ?, ?, ?)", std::numeric_limits<std::int64_t>::max(),
               "literal", std::optional<int>(3), false, Held(nullptr)),
      1);
  EXPECT_EQ(db::exec("INSERT INTO t VALUES (?, ?, ?, ?, ?)", -1, std::string("text"), nullptr,
                     std::nullopt, Held(std::int64_t{42})),
            1);
  auto conn = db::open_db(true);
  SQLite::Statement rows(conn,
                         "SELECT quote(n), quote(s), quote(o), quote(b), quote(v) FROM t "
                         "ORDER BY rowid");
  std::vector<std::string> seen;
  while (rows.executeStep()) {
    std::string line;
    for (int i = 0; i < 5; ++i) line += rows.getColumn(i).getString() + " ";
    seen.push_back(line);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"7 'view' NULL 1 'held' ",
                                            "9223372036854775807 'literal' 3 0 NULL ",
                                            "-1 'text' NULL NULL 42 "}));
  EXPECT_EQ(db::exec("UPDATE t SET o = 0 WHERE b IS NOT NULL"), 2);
  // A failing statement changes nothing and throws; the transaction goes with it.
  EXPECT_THROW(db::exec("INSERT INTO t VALUES (?, ?)", 1, 2), SQLite::Exception);
  EXPECT_EQ(count_rows("t"), 3);
}

TEST_F(Database, AddColumnIfMissingAndTheConfigUpsert) {
  make_tables();
  auto conn = db::open_db();
  EXPECT_TRUE(db::add_column_if_missing(conn, "rates", "note", "TEXT NOT NULL DEFAULT ''"));
  EXPECT_FALSE(db::add_column_if_missing(conn, "rates", "note", "TEXT NOT NULL DEFAULT ''"));
  EXPECT_TRUE(db::has_column(conn, "rates", "note"));
  EXPECT_EQ(conn.execAndGet("SELECT COUNT(*) FROM rates WHERE note = ''").getInt(), 3);

  taluvex::clock::pin(1700000000);
  db::put_config(conn, "lan_subnet", "192.168.50.0/24");
  taluvex::clock::pin(1700000060);
  db::put_config(conn, "lan_subnet", "172.16.3.0/24");
  EXPECT_EQ(
      conn.execAndGet("SELECT value || '@' || updated_at FROM config WHERE key = 'lan_subnet'")
          .getString(),
      "172.16.3.0/24@1700000060");
}

TEST_F(Database, SharedReadsKeepOneConnectionAndRecoverFromAFailure) {
  make_tables();
  const auto count_config = [] {
    db::SharedRead q("SELECT COUNT(*) FROM config");
    q->executeStep();
    return q->getColumn(0).getInt64();
  };
  const std::int64_t rows = count_config();
  {
    // The same statement in use further up the stack: the inner read gets its own.
    db::SharedRead outer("SELECT COUNT(*) FROM config");
    ASSERT_TRUE(outer->executeStep());
    EXPECT_EQ(count_config(), rows);
    EXPECT_EQ(outer->getColumn(0).getInt64(), rows);
  }
  // Each read is its own statement: a write committed between two reads is seen.
  db::exec("INSERT INTO config(key, value, updated_at) VALUES ('k', 'v', 1)");
  EXPECT_EQ(count_config(), rows + 1);

  EXPECT_THROW(db::SharedRead("SELECT * FROM later_table"), SQLite::Exception);
  db::exec("CREATE TABLE later_table(x)");
  db::SharedRead later("SELECT COUNT(*) FROM later_table");
  ASSERT_TRUE(later->executeStep());
  EXPECT_EQ(later->getColumn(0).getInt64(), 0);
}

// A read transaction is one snapshot: what another connection commits meanwhile is seen once it
// ends. read_version tells a change from none, inside and outside one, and a read that fails
// inside one ends it without taking the next reads down.
TEST_F(Database, ReadTransactionsReadOneSnapshot) {
  make_tables();
  // As the coin daemon sets it: a reader does not hold up a writer.
  exec_sql("PRAGMA journal_mode=WAL");
  const auto count_config = [] {
    db::SharedRead q("SELECT COUNT(*) FROM config");
    q->executeStep();
    return q->getColumn(0).getInt64();
  };
  const std::uint64_t version = db::read_version();
  EXPECT_EQ(db::read_version(), version);
  {
    const db::ReadTransaction snapshot;
    EXPECT_EQ(count_config(), 0);
    db::exec("INSERT INTO config(key, value, updated_at) VALUES ('a', '1', 1)");
    EXPECT_EQ(count_config(), 0);
    EXPECT_EQ(db::read_version(), version);
    {
      const db::ReadTransaction joined;
      EXPECT_EQ(count_config(), 0);
    }
    EXPECT_EQ(count_config(), 0);
  }
  EXPECT_EQ(count_config(), 1);
  const std::uint64_t changed = db::read_version();
  EXPECT_NE(changed, version);
  EXPECT_EQ(db::read_version(), changed);

  {
    const db::ReadTransaction snapshot;
    EXPECT_EQ(count_config(), 1);
    EXPECT_THROW(db::SharedRead("SELECT * FROM missing_table"), SQLite::Exception);
    db::exec("INSERT INTO config(key, value, updated_at) VALUES ('b', '2', 1)");
    // The failed read ended the transaction: the next one begins on what is there now.
    EXPECT_EQ(count_config(), 2);
  }
  EXPECT_EQ(count_config(), 2);

  // The file replaced under a kept connection: the next transaction reads the new one.
  taluvex::testing::remove_db();
  make_tables();
  exec_sql("PRAGMA journal_mode=WAL");
  {
    const db::ReadTransaction snapshot;
    EXPECT_EQ(count_config(), 0);
    EXPECT_NE(db::read_version(), changed);
  }
}
