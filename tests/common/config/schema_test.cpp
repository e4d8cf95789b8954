// The state database's schema: creation, migration and seeding by init_db, on the real file.
#include "common/config/schema.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "support.hpp"

namespace db = taluvex::db;
namespace schema = taluvex::schema;
using taluvex::testing::LogCapture;

namespace {

// Every object and every row of the database as text, to compare two states.
std::string snapshot(SQLite::Database& conn) {
  std::string out;
  std::vector<std::string> tables;
  // sqlite_master also lists indexes and triggers, so a changed definition shows up as well as a
  // changed row. The ordering makes two snapshots comparable as plain text.
  SQLite::Statement objs(conn, "SELECT type, name, sql FROM sqlite_master ORDER BY type, name");
  while (objs.executeStep()) {
    out += objs.getColumn(0).getString() + " " + objs.getColumn(1).getString() + " " +
           objs.getColumn(2).getString() + "\n";
    // Only tables have rows to dump; their names are collected here and read after this query has
    // finished.
    if (objs.getColumn(0).getString() == "table") tables.push_back(objs.getColumn(1).getString());
  }
  for (const auto& t : tables) {
    // SQLite moves the AUTOINCREMENT counter even for an INSERT OR IGNORE that inserts nothing.
    if (t == "sqlite_sequence") continue;
    // Sorting by the first column keeps the text independent of the order in which SQLite happens
    // to return the rows.
    SQLite::Statement rows(conn, "SELECT * FROM \"" + t + "\" ORDER BY 1");
    while (rows.executeStep()) {
      out += t + ":";
      for (int i = 0; i < rows.getColumnCount(); ++i) out += " " + rows.getColumn(i).getString();
      out += "\n";
    }
  }
  return out;
}

std::vector<std::string> names(SQLite::Database& conn, const char* type) {
  std::vector<std::string> out;
  // Names starting with sqlite_ belong to SQLite itself, such as sqlite_sequence and the automatic
  // indexes behind PRIMARY KEY and UNIQUE, and would clutter the expected lists.
  SQLite::Statement q(conn, std::string("SELECT name FROM sqlite_master WHERE type = '") + type +
                                "' AND name NOT LIKE 'sqlite_%' ORDER BY name");
  while (q.executeStep()) out.push_back(q.getColumn(0).getString());
  return out;
}

// The tests use the real database path and a clock shared by the process, so both are reset around
// each test.
class Schema : public ::testing::Test {
 protected:
  // Each test starts without a database and either lets init_db create it or plants an older one
  // first.
  void SetUp() override { taluvex::testing::remove_db(); }
  // Runs even when an ASSERT has ended the test early, so a pinned time cannot leak into the next
  // test.
  void TearDown() override { taluvex::clock::unpin(); }
};

}  // namespace

TEST_F(Schema, FreshInitCreatesEverythingAndSeeds) {
  // A fixed time lets the seeded updated_at values be compared exactly.
  taluvex::clock::pin(1700000000);
  LogCapture logs;
  auto conn = schema::init_db();
  // The list is exact, so a table added to the schema has to be added here too, in name order.
  EXPECT_EQ(names(conn, "table"),
            (std::vector<std::string>{"abuse_log", "abuse_throttle", "board_refusals",
                                      "cashbox_ledger", "coin_events", "coin_sessions", "config",
                                      "guest_grants", "rates", "remote_vendos", "report_log",
                                      "rosapi_profiles", "sale_records", "schema_version",
                                      "subscriber_accounts", "voucher_status_counts", "vouchers"}));
  EXPECT_EQ(names(conn, "index"),
            (std::vector<std::string>{
                "idx_abuse_log_key", "idx_abuse_log_ts", "idx_abuse_throttle_last_attempt",
                "idx_abuse_throttle_locked", "idx_cashbox_ledger_device", "idx_coin_events_ts_unix",
                "idx_guest_grants_active_mac", "idx_guest_grants_created", "idx_guest_grants_status",
                "idx_guest_grants_vlan_rosid", "idx_rates_coins", "idx_report_log_last",
                "idx_rosapi_profiles_vlan_rosid", "idx_sale_records_ts",
                "idx_subscriber_accounts_username", "idx_vouchers_active_mac",
                "idx_vouchers_buyer_ip", "idx_vouchers_created", "idx_vouchers_mac",
                "idx_vouchers_pending_buyer_mac", "idx_vouchers_status",
                "idx_vouchers_status_created"}));
  // The session daemon reads the active grants and vouchers while it holds the write lock:
  // a search of the status index, not a scan of every row.
  for (const char* table : {"guest_grants", "vouchers"}) {
    // SQLite plans the query without running it, so the empty tables do not matter.
    SQLite::Statement plan(conn, std::string("EXPLAIN QUERY PLAN SELECT mac, client_ip FROM ") +
                                     table + " WHERE status='active'");
    ASSERT_TRUE(plan.executeStep());
    // Column 3 of a plan row is its readable detail. For vouchers the planner could also pick
    // idx_vouchers_status_created, and the test insists on the plain status index.
    EXPECT_EQ(plan.getColumn(3).getString(),
              std::string("SEARCH ") + table + " USING INDEX idx_" + table + "_status (status=?)");
  }
  // Every login page asks for the device's unconnected purchase: by its MAC, not over every
  // printed voucher still pending.
  SQLite::Statement bought(conn,
                           "EXPLAIN QUERY PLAN SELECT code FROM vouchers WHERE buyer_mac = ? AND "
                           "status = 'pending' AND expires_at > ?");
  ASSERT_TRUE(bought.executeStep());
  // Only buyer_mac appears as a search term: the index leads straight to one device's purchases,
  // and the expiry is checked on the rows found.
  EXPECT_EQ(bought.getColumn(3).getString(),
            "SEARCH vouchers USING INDEX idx_vouchers_pending_buyer_mac (buyer_mac=?)");
  // The whole map is compared, so an extra default fails the test as much as a missing one. Values
  // are stored as text, numbers included.
  EXPECT_EQ(db::get_config(conn), (std::map<std::string, std::string>{
                                      {"coin_pulse_ms", "80"},
                                      {"gpiochip", "/dev/gpiochip0"},
                                      {"max_coins_per_minute", "60"},
                                      {"pulse_line", "12"},
                                      {"slot_power_active_high", "1"},
                                      {"slot_power_line", "11"},
                                  }));
  // Six is the number of keys above: every seeded row takes its time from the pinned clock.
  EXPECT_EQ(conn.execAndGet("SELECT COUNT(*) FROM config WHERE updated_at = 1700000000").getInt(),
            6);
  const auto rates = db::get_active_rates(conn);
  // An ASSERT, because indexing a shorter vector below would be undefined.
  ASSERT_EQ(rates.size(), 3u);
  EXPECT_EQ(rates[0].name, "P1 = 12 min");
  EXPECT_EQ(rates[0].locked, 1);
  EXPECT_EQ(rates[2].coins, 10);
  EXPECT_EQ(rates[2].minutes, 120);
  EXPECT_EQ(rates[2].validity_minutes, 240);
  // group_concat joins all versions, so "2" also proves there is a single row; a leftover older
  // one would give something like "1,2".
  EXPECT_EQ(conn.execAndGet("SELECT group_concat(version) FROM schema_version").getString(), "2");
  EXPECT_EQ(conn.execAndGet("PRAGMA journal_mode").getString(), "wal");
  // Fresh tables are created with all their columns, so no ALTER may run.
  EXPECT_EQ(logs.count("schema migration"), 0u);
}

TEST_F(Schema, SecondInitChangesNothing) {
  taluvex::clock::pin(1700000000);
  std::string first;
  {
    // The inner scope closes the first connection, so the second init_db opens the database anew,
    // as a restart would.
    auto conn = schema::init_db();
    first = snapshot(conn);
  }
  // Moving the clock exposes rewrites that keep the values: a seed written again would carry
  // 1800000000 and change the snapshot.
  taluvex::clock::pin(1800000000);
  LogCapture logs;
  auto conn = schema::init_db();
  EXPECT_EQ(snapshot(conn), first);
  EXPECT_EQ(logs.count("schema migration"), 0u);
}

TEST_F(Schema, OldSchemaGetsMissingColumnsAndKeepsRows) {
  {
    // open_db only opens the file and leaves the tables to this test, whereas init_db would create
    // the current ones.
    auto old = db::open_db();
    // Each planted row guards one promise. The voucher and the grant must keep their data while
    // columns are added, the two 5-coin rates clash with the unique index on coins, and pulse_line
    // 7 differs from the default 12. Tables not created here are left for init_db to add.
    old.exec(
        "CREATE TABLE vouchers (code TEXT PRIMARY KEY, mac TEXT NOT NULL, minutes_total INTEGER "
        "NOT NULL, minutes_used INTEGER NOT NULL DEFAULT 0, validity_minutes INTEGER NOT NULL, "
        "created_at INTEGER NOT NULL, first_used_at INTEGER, last_seen_at INTEGER, expires_at "
        "INTEGER NOT NULL, status TEXT NOT NULL, source TEXT NOT NULL, rate_combo_json TEXT, "
        "paid_pesos INTEGER NOT NULL, paid_coins INTEGER NOT NULL);"
        "INSERT INTO vouchers VALUES ('ABCD2345', '', 12, 0, 24, 1, NULL, NULL, 2, 'pending', "
        "'vend', NULL, 1, 1);"
        "CREATE TABLE abuse_throttle (key TEXT PRIMARY KEY, fail_count INTEGER NOT NULL DEFAULT 0,"
        " last_attempt_at INTEGER NOT NULL, locked_until_unix INTEGER NOT NULL DEFAULT 0);"
        "CREATE TABLE rates (id INTEGER PRIMARY KEY AUTOINCREMENT, coins INTEGER NOT NULL, "
        "minutes INTEGER NOT NULL, validity_minutes INTEGER NOT NULL, name TEXT NOT NULL, active "
        "INTEGER NOT NULL DEFAULT 1, locked INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT "
        "NULL, updated_at INTEGER NOT NULL);"
        "INSERT INTO rates VALUES (4, 5, 70, 140, 'mine', 1, 0, 1, 1);"
        "INSERT INTO rates VALUES (9, 5, 99, 99, 'dup', 1, 0, 1, 1);"
        "CREATE TABLE config (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at INTEGER NOT "
        "NULL);"
        "INSERT INTO config VALUES ('pulse_line', '7', 42);"
        "CREATE TABLE guest_grants (id INTEGER PRIMARY KEY AUTOINCREMENT, vlan INTEGER NOT NULL, "
        "ros_id TEXT NOT NULL, name TEXT NOT NULL, password TEXT NOT NULL DEFAULT '', profile "
        "TEXT NOT NULL DEFAULT '', server TEXT NOT NULL DEFAULT '', limit_uptime_s INTEGER NOT "
        "NULL DEFAULT 0, comment TEXT NOT NULL DEFAULT '', mac TEXT NOT NULL DEFAULT '', "
        "expires_at INTEGER, status TEXT NOT NULL DEFAULT 'idle', manual_pause INTEGER NOT NULL "
        "DEFAULT 0, used_s INTEGER NOT NULL DEFAULT 0, client_ip TEXT NOT NULL DEFAULT '', "
        "last_seen_at INTEGER, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, "
        "UNIQUE (vlan, name));"
        "INSERT INTO guest_grants(vlan, ros_id, name, status, used_s, last_seen_at, created_at, "
        "updated_at) VALUES (12, '*1', 'G', 'active', 30, 7, 1, 7);");
  }
  LogCapture logs;
  auto conn = schema::init_db();
  // The full log is compared, so the order counts and no other line may appear; removing the
  // duplicate rate and seeding are silent. Columns have to exist before anything that uses them,
  // such as the index on buyer_mac.
  const std::vector<std::string> expected = {
      "schema migration: ALTER TABLE abuse_throttle ADD COLUMN consecutive_locks",
      "schema migration: ALTER TABLE vouchers ADD COLUMN client_ip",
      "schema migration: ALTER TABLE vouchers ADD COLUMN shelf_life_minutes",
      "schema migration: ALTER TABLE vouchers ADD COLUMN manual_pause",
      "schema migration: ALTER TABLE vouchers ADD COLUMN source_vlan",
      "schema migration: ALTER TABLE vouchers ADD COLUMN buyer_ip",
      "schema migration: ALTER TABLE vouchers ADD COLUMN buyer_mac",
      "schema migration: ALTER TABLE vouchers ADD COLUMN billed_at",
      "schema migration: ALTER TABLE vouchers ADD COLUMN slot_coins",
      "schema migration: ALTER TABLE guest_grants ADD COLUMN billed_at",
      "voucher_status_counts: kept by triggers from now on, 1 vouchers counted",
  };
  EXPECT_EQ(logs.lines(), expected);
  // Old rows never recorded these values. Three of the new columns stay NULL for them, while
  // manual_pause and slot_coins start at 0.
  SQLite::Statement v(
      conn, "SELECT shelf_life_minutes, source_vlan, client_ip, manual_pause, slot_coins FROM "
            "vouchers");
  ASSERT_TRUE(v.executeStep());
  EXPECT_TRUE(v.getColumn("shelf_life_minutes").isNull());
  EXPECT_TRUE(v.getColumn("source_vlan").isNull());
  EXPECT_TRUE(v.getColumn("client_ip").isNull());
  EXPECT_EQ(v.getColumn("manual_pause").getInt(), 0);
  EXPECT_EQ(v.getColumn("slot_coins").getInt(), 0);
  // In SQL, joining text with NULL gives NULL, so COALESCE is needed to see the other fields when
  // billed_at is empty.
  EXPECT_EQ(conn.execAndGet("SELECT name || ':' || used_s || ':' || last_seen_at || ':' || "
                            "COALESCE(billed_at, 'null') FROM guest_grants")
                .getString(),
            "G:30:7:null");
  // The duplicate 5-coin rate with the higher id goes; the operator's edit stays.
  EXPECT_EQ(conn.execAndGet("SELECT group_concat(id || ':' || minutes) FROM rates WHERE coins = 5")
                .getString(),
            "4:70");
  // The surviving 5-coin rate plus the seeded defaults for 1 and 10 coins. Seeding goes by coin
  // value and does not add a second 5-coin rate.
  EXPECT_EQ(conn.execAndGet("SELECT COUNT(*) FROM rates").getInt(), 3);
  // Seeding may only insert missing keys. An upsert would put 12 and a new time here and undo the
  // operator's setting.
  EXPECT_EQ(
      conn.execAndGet("SELECT value || '@' || updated_at FROM config WHERE key = 'pulse_line'")
          .getString(),
      "7@42");
  // The statement fills every column that has no default, so only the repeated coin value can make
  // it fail. The unique index can be built on an old database only after its duplicates are gone.
  EXPECT_THROW(conn.exec("INSERT INTO rates(coins, minutes, validity_minutes, name, created_at, "
                         "updated_at) VALUES (5, 1, 1, 'x', 0, 0)"),
               SQLite::Exception);
}

// The counts of each status as the triggers keep them and as the rows say; statuses whose
// count went back to 0 left.
std::map<std::string, std::int64_t> status_counts(SQLite::Database& conn, const char* sql) {
  std::map<std::string, std::int64_t> out;
  SQLite::Statement q(conn, sql);
  while (q.executeStep()) {
    // A counter row stays in the table when its count falls to 0, while GROUP BY returns no row
    // for a status without vouchers. Skipping zeros makes the two maps comparable.
    if (q.getColumn(1).getInt64() != 0) out[q.getColumn(0).getString()] = q.getColumn(1).getInt64();
  }
  return out;
}
// What the triggers have written, read without looking at the vouchers.
std::map<std::string, std::int64_t> kept(SQLite::Database& conn) {
  return status_counts(conn, "SELECT status, n FROM voucher_status_counts");
}
// A fresh count of the voucher rows, which the triggers' figures must match.
std::map<std::string, std::int64_t> counted(SQLite::Database& conn) {
  return status_counts(conn, "SELECT status, COUNT(*) FROM vouchers GROUP BY status");
}

// A database made before the counts: the first start fills them from the rows, and from then
// on every write keeps them, whoever makes it, plain SQL included.
TEST_F(Schema, VoucherStatusCountsFollowEveryWrite) {
  {
    // Starts from a current database and takes away the triggers and the counts table, which
    // leaves the state of one made before they existed.
    auto old = schema::init_db();
    old.exec("DROP TRIGGER voucher_status_counts_insert; DROP TRIGGER voucher_status_counts_delete;"
             "DROP TRIGGER voucher_status_counts_update; DROP TABLE voucher_status_counts;");
    // Inserted after the triggers are dropped, so nothing counts these rows; only the next init_db
    // can.
    old.exec("INSERT INTO vouchers(code, mac, minutes_total, validity_minutes, created_at, "
             "expires_at, status, source, paid_pesos, paid_coins) VALUES "
             "('A1', '', 60, 60, 1, 2, 'active', 'vend', 5, 1),"
             "('A2', '', 60, 60, 1, 2, 'active', 'vend', 5, 1),"
             "('P1', '', 60, 60, 1, 2, 'pending', 'batch', 0, 0),"
             "('E1', '', 60, 60, 1, 2, 'expired', 'vend', 5, 1)");
  }
  auto conn = schema::init_db();
  using Counts = std::map<std::string, std::int64_t>;
  EXPECT_EQ(kept(conn), (Counts{{"active", 2}, {"expired", 1}, {"pending", 1}}));

  // The steps build on each other, so their order matters. In the third, A1 is paused and A2
  // active; both become expired and join E1, which makes 3. The ignored insert repeats the code
  // P2, so its 'revoked' must not be counted. The last DELETE has no WHERE, yet still fires the
  // trigger for each row, because SQLite's shortcut for emptying a table applies only to tables
  // without triggers.
  const struct Step {
    const char* sql;
    Counts after;
  } steps[] = {
      {"INSERT INTO vouchers(code, mac, minutes_total, validity_minutes, created_at, expires_at, "
       "status, source, paid_pesos, paid_coins) VALUES ('P2', '', 60, 60, 1, 2, 'pending', "
       "'custom', 0, 0)",
       {{"active", 2}, {"expired", 1}, {"pending", 2}}},
      {"UPDATE vouchers SET status = 'paused', manual_pause = 1 WHERE code = 'A1'",
       {{"active", 1}, {"expired", 1}, {"paused", 1}, {"pending", 2}}},
      {"UPDATE vouchers SET status = 'expired' WHERE status IN ('paused', 'active')",
       {{"expired", 3}, {"pending", 2}}},
      // Neither a status written unchanged nor another column moves a count.
      {"UPDATE vouchers SET status = status, minutes_used = 9", {{"expired", 3}, {"pending", 2}}},
      {"INSERT OR IGNORE INTO vouchers(code, mac, minutes_total, validity_minutes, created_at, "
       "expires_at, status, source, paid_pesos, paid_coins) VALUES ('P2', '', 60, 60, 1, 2, "
       "'revoked', 'custom', 0, 0)",
       {{"expired", 3}, {"pending", 2}}},
      {"UPDATE vouchers SET status = 'revoked' WHERE code = 'P1'",
       {{"expired", 3}, {"pending", 1}, {"revoked", 1}}},
      {"DELETE FROM vouchers WHERE status = 'expired'", {{"pending", 1}, {"revoked", 1}}},
      {"DELETE FROM vouchers", {}},
  };
  for (const Step& step : steps) {
    conn.exec(step.sql);
    // Compared with the literal and then with a recount, so an error in the expected numbers can
    // be told from an error in the triggers.
    EXPECT_EQ(kept(conn), step.after) << step.sql;
    EXPECT_EQ(kept(conn), counted(conn)) << step.sql;
  }
  // A write that fails leaves the counts as they were.
  conn.exec("INSERT INTO vouchers(code, mac, minutes_total, validity_minutes, created_at, "
            "expires_at, status, source, paid_pesos, paid_coins) VALUES ('X1', '', 60, 60, 1, 2, "
            "'active', 'vend', 5, 1)");
  // The UPDATE succeeds and moves the count from active to expired; then the INSERT, which gives
  // only a code, fails and COMMIT is never reached.
  EXPECT_THROW(conn.exec("BEGIN; UPDATE vouchers SET status = 'expired'; "
                         "INSERT INTO vouchers(code) VALUES ('X2'); COMMIT;"),
               SQLite::Exception);
  // The failed statement leaves the transaction open. Rolling it back undoes the triggers' writes
  // together with the UPDATE that caused them.
  conn.exec("ROLLBACK");
  EXPECT_EQ(kept(conn), (Counts{{"active", 1}}));

  // Filled once: a later start finds the triggers and leaves the counts alone.
  conn.exec("UPDATE voucher_status_counts SET n = 7");
  // The planted 7 is deliberately wrong, as there is one active voucher: a refill would turn it
  // back into 1. False means there was nothing to set up.
  EXPECT_FALSE(schema::init_voucher_status_counts(conn));
  EXPECT_EQ(conn.execAndGet("SELECT n FROM voucher_status_counts WHERE status = 'active'").getInt(),
            7);
}

TEST_F(Schema, DeletedDefaultRateComesBack) {
  // The temporary connection closes at the end of this statement, so the next init_db acts like a
  // restart.
  schema::init_db().exec("DELETE FROM rates WHERE coins = 5");
  auto conn = schema::init_db();
  // Defaults are checked at every start, so a deleted one returns with its original name and
  // times. To change a default for good, the row has to be edited rather than deleted.
  EXPECT_EQ(conn.execAndGet("SELECT name || '/' || minutes || '/' || validity_minutes FROM rates "
                            "WHERE coins = 5")
                .getString(),
            "P5 = 60 min/60/120");
}

TEST_F(Schema, FilesArePrivate) {
  // remove_db alone could leave an older directory with its old mode. Removing the whole tree
  // makes init_db create it, so the 0700 below is its own doing. Banner files kept underneath go
  // too.
  std::filesystem::remove_all("/var/lib/taluvex");
  auto conn = schema::init_db();
  // A write makes sure the -wal and -shm files exist. The connection stays open during the checks
  // because SQLite normally removes both when the last one closes.
  conn.exec("INSERT INTO coin_events(ts_unix, ts_monotonic_ns) VALUES (1, 1)");
  for (const auto& [path, mode] :
       std::vector<std::pair<std::string, unsigned>>{{"/var/lib/taluvex", 0700},
                                                     {db::DB_PATH, 0600},
                                                     {std::string(db::DB_PATH) + "-wal", 0600},
                                                     {std::string(db::DB_PATH) + "-shm", 0600}}) {
    struct stat st {};
    // Without the ASSERT, a missing file would be reported as a wrong mode of 0.
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    // An exact match: any access for group or others fails, and so does a missing owner bit.
    EXPECT_EQ(st.st_mode & 0777, mode) << path;
  }
}

TEST_F(Schema, FailedMigrationIsLoggedAndStartGoesOn) {
  auto conn = schema::init_db();
  LogCapture logs;
  // ALTER TABLE fails on an unknown table. The call stands bare, so an exception escaping from it
  // would fail the test: a column that cannot be added must not stop the start.
  schema::migrate_add_column(conn, "no_such_table", "c", "TEXT");
  // Only the beginning is matched, since the rest is the error text.
  EXPECT_EQ(logs.count("schema migration ALTER no_such_table ADD c failed: "), 1u);
}

// One statement in a transaction of its own, its arguments bound by type: integers of any
// width and booleans as integers, text of every kind, empty optionals, nullptr and the
// variant's NULL as NULL.
