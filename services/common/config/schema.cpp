/*
 * Creates and upgrades the SQLite database. The constants hold the SQL for each table, schema_sql
 * joins most of them into one script, and init_db runs that script, adds columns that older tables
 * lack, builds the indexes that depend on those columns, sets up the voucher counts and seeds the
 * defaults. Each step can be repeated on an existing database, so the same path serves a first
 * start and every later one. The order matters: tables come before columns, columns before their
 * indexes, and duplicate rates go before the unique index.
 */
#include "common/config/schema.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "common/base/log.hpp"

namespace taluvex::schema {

// The version is the primary key, so recording the same one again conflicts and can be ignored,
// while a new version adds a row beside the older ones.
const char* const SCHEMA_VERSION_SQL = R"sql(
CREATE TABLE IF NOT EXISTS schema_version (
    version INTEGER PRIMARY KEY
);
)sql";

const char* const CONFIG_SQL = R"sql(
CREATE TABLE IF NOT EXISTS config (
    key        TEXT PRIMARY KEY,
    value      TEXT NOT NULL,
    updated_at INTEGER NOT NULL
);
)sql";

// AUTOINCREMENT keeps an id from being reused even after the newest rows are deleted, so a higher
// id is always a later insert.
const char* const COIN_EVENTS_SQL = R"sql(
CREATE TABLE IF NOT EXISTS coin_events (
    id              INTEGER PRIMARY KEY AUTOINCREMENT,
    ts_unix         INTEGER NOT NULL,
    ts_monotonic_ns INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_coin_events_ts_unix ON coin_events(ts_unix);
)sql";

const char* const RATES_SQL = R"sql(
CREATE TABLE IF NOT EXISTS rates (
    id               INTEGER PRIMARY KEY AUTOINCREMENT,
    coins            INTEGER NOT NULL,
    minutes          INTEGER NOT NULL,
    validity_minutes INTEGER NOT NULL,
    name             TEXT NOT NULL,
    active           INTEGER NOT NULL DEFAULT 1,
    locked           INTEGER NOT NULL DEFAULT 0,
    created_at       INTEGER NOT NULL,
    updated_at       INTEGER NOT NULL
);
)sql";

// slot_coins: the coins a voucher's extensions took at the box's own slot. They are in the own
// slot's box whichever box sold the voucher, so a sub-vendo's box never expects them.
const char* const VOUCHERS_SQL = R"sql(
CREATE TABLE IF NOT EXISTS vouchers (
    code               TEXT PRIMARY KEY,
    mac                TEXT NOT NULL,
    minutes_total      INTEGER NOT NULL,
    minutes_used       INTEGER NOT NULL DEFAULT 0,
    validity_minutes   INTEGER NOT NULL,
    shelf_life_minutes INTEGER,
    created_at         INTEGER NOT NULL,
    first_used_at      INTEGER,
    last_seen_at       INTEGER,
    expires_at         INTEGER NOT NULL,
    status             TEXT NOT NULL,
    source             TEXT NOT NULL,
    source_vlan        INTEGER,
    rate_combo_json    TEXT,
    paid_pesos         INTEGER NOT NULL,
    paid_coins         INTEGER NOT NULL,
    client_ip          TEXT,
    manual_pause       INTEGER NOT NULL DEFAULT 0,
    buyer_ip           TEXT,
    buyer_mac          TEXT,
    billed_at          INTEGER,
    slot_coins         INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_vouchers_status ON vouchers(status);
CREATE INDEX IF NOT EXISTS idx_vouchers_mac ON vouchers(mac);
)sql";

// The code breaks ties between vouchers created in the same second, which gives a list a stable
// order. The second index serves the same order within one status.
const char* const VOUCHERS_LIST_INDEXES_SQL = R"sql(
CREATE INDEX IF NOT EXISTS idx_vouchers_created ON vouchers(created_at, code);
CREATE INDEX IF NOT EXISTS idx_vouchers_status_created ON vouchers(status, created_at, code);
)sql";

// Trims tabs, line breaks, the separators 28 to 31 and spaces, then lowers ASCII letters: " AA:BB"
// and "aa:bb" both give "aa:bb". SQLite uses an index on an expression only when the query
// contains the same expression, so lookups should build on this constant instead of writing their
// own.
const char* const FOLDED_MAC_SQL = "lower(trim(mac, char(9, 10, 11, 12, 13, 28, 29, 30, 31, 32)))";

// Holds active vouchers only, so a query must also ask for status = 'active' to use it. Built at
// program start, unlike the plain literals: schema_sql must not be called from another file's
// static initializer, which could run before this string exists.
const std::string VOUCHERS_ACTIVE_MAC_INDEX_SQL =
    std::string("CREATE INDEX IF NOT EXISTS idx_vouchers_active_mac ON vouchers(") +
    FOLDED_MAC_SQL + ") WHERE status = 'active';\n";

// Not part of schema_sql, because an older guest_grants table may have no status column; init_db
// runs it after checking.
const std::string GUEST_GRANTS_ACTIVE_MAC_INDEX_SQL =
    std::string("CREATE INDEX IF NOT EXISTS idx_guest_grants_active_mac ON guest_grants(") +
    FOLDED_MAC_SQL + ") WHERE status = 'active';\n";

// The counting statements of the triggers never meet a conflict: a trigger's ON CONFLICT
// gives way to the firing statement's (an INSERT OR REPLACE into vouchers would turn an
// INSERT OR IGNORE here into a reset of the count).
const char* const VOUCHER_STATUS_COUNTS_SQL = R"sql(
CREATE TABLE IF NOT EXISTS voucher_status_counts (
    status TEXT PRIMARY KEY,
    n      INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TRIGGER IF NOT EXISTS voucher_status_counts_insert AFTER INSERT ON vouchers
BEGIN
    INSERT INTO voucher_status_counts(status, n) SELECT NEW.status, 0
        WHERE NOT EXISTS (SELECT 1 FROM voucher_status_counts WHERE status = NEW.status);
    UPDATE voucher_status_counts SET n = n + 1 WHERE status = NEW.status;
END;
CREATE TRIGGER IF NOT EXISTS voucher_status_counts_delete AFTER DELETE ON vouchers
BEGIN
    UPDATE voucher_status_counts SET n = n - 1 WHERE status = OLD.status;
END;
CREATE TRIGGER IF NOT EXISTS voucher_status_counts_update AFTER UPDATE OF status ON vouchers
WHEN OLD.status IS NOT NEW.status
BEGIN
    UPDATE voucher_status_counts SET n = n - 1 WHERE status = OLD.status;
    INSERT INTO voucher_status_counts(status, n) SELECT NEW.status, 0
        WHERE NOT EXISTS (SELECT 1 FROM voucher_status_counts WHERE status = NEW.status);
    UPDATE voucher_status_counts SET n = n + 1 WHERE status = NEW.status;
END;
)sql";

// The open coin sessions of the portal, one per holder and kind ('paying', 'extend'), kept
// from the moment the slot is given until the session's coins are settled, so that a portal
// that dies meanwhile settles them at its next start; with the active rates at that moment,
// which price the session's coins.
const char* const COIN_SESSIONS_SQL = R"sql(
CREATE TABLE IF NOT EXISTS coin_sessions (
    client_ip            TEXT NOT NULL,
    kind                 TEXT NOT NULL,
    mac                  TEXT,
    voucher_code         TEXT,
    baseline_event_count INTEGER NOT NULL,
    started_at           INTEGER NOT NULL,
    rates_json           TEXT,
    PRIMARY KEY (client_ip, kind)
);
)sql";

// The key pair admits an event once per tlx_id, so storing the same one twice is a conflict and
// not a second sale. acked_at is NULL until something sets it.
const char* const SALE_RECORDS_SQL = R"sql(
CREATE TABLE IF NOT EXISTS sale_records (
    tlx_id   TEXT NOT NULL,
    event_id INTEGER NOT NULL,
    ts_unix  INTEGER NOT NULL,
    code     TEXT NOT NULL,
    c        INTEGER NOT NULL,
    m        INTEGER NOT NULL,
    k        TEXT NOT NULL,
    acked_at INTEGER,
    PRIMARY KEY (tlx_id, event_id)
);
CREATE INDEX IF NOT EXISTS idx_sale_records_ts ON sale_records(ts_unix);
)sql";

// A new row counts as one attempt unless told otherwise. "trigger" is an SQL keyword that SQLite
// also accepts as a bare column name.
const char* const REPORT_LOG_SQL = R"sql(
CREATE TABLE IF NOT EXISTS report_log (
    id           INTEGER PRIMARY KEY AUTOINCREMENT,
    kind         TEXT NOT NULL,
    trigger      TEXT NOT NULL DEFAULT '',
    first_at     INTEGER NOT NULL,
    last_at      INTEGER NOT NULL,
    attempts     INTEGER NOT NULL DEFAULT 1,
    ok           INTEGER NOT NULL,
    events_sent  INTEGER NOT NULL DEFAULT 0,
    events_acked INTEGER NOT NULL DEFAULT 0,
    queued_after INTEGER NOT NULL DEFAULT 0,
    error        TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_report_log_last ON report_log(last_at DESC);
)sql";

// One row per key, so repeated failures have to update it. locked_until_unix defaults to 0, a time
// long past, which means a fresh row starts unlocked when compared with the current time.
const char* const ABUSE_THROTTLE_SQL = R"sql(
CREATE TABLE IF NOT EXISTS abuse_throttle (
    key               TEXT PRIMARY KEY,
    fail_count        INTEGER NOT NULL DEFAULT 0,
    last_attempt_at   INTEGER NOT NULL,
    locked_until_unix INTEGER NOT NULL DEFAULT 0,
    consecutive_locks INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_abuse_throttle_locked ON abuse_throttle(locked_until_unix);
CREATE INDEX IF NOT EXISTS idx_abuse_throttle_last_attempt ON abuse_throttle(last_attempt_at);
)sql";

// Unlike abuse_throttle, the key is not unique here: one key may have many rows. Without
// AUTOINCREMENT an id can be used again once the newest rows are deleted, so order by ts_unix.
const char* const ABUSE_LOG_SQL = R"sql(
CREATE TABLE IF NOT EXISTS abuse_log (
    id                INTEGER PRIMARY KEY,
    ts_unix           INTEGER NOT NULL,
    key               TEXT NOT NULL,
    event             TEXT NOT NULL,
    fail_count        INTEGER,
    locked_until_unix INTEGER,
    actor             TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_abuse_log_ts ON abuse_log(ts_unix);
CREATE INDEX IF NOT EXISTS idx_abuse_log_key ON abuse_log(key);
)sql";

// A remote_vendos row has room for one refused address, while board_refusals keeps a row for each
// combination of vlan, ip and mac. The same combination again conflicts, so a repeat must replace
// or update the row to refresh its time.
const char* const REMOTE_VENDOS_SQL = R"sql(
CREATE TABLE IF NOT EXISTS remote_vendos (
    vlan                    INTEGER PRIMARY KEY,
    subnet                  TEXT NOT NULL,
    created_at              INTEGER NOT NULL,
    pool_start_octet        INTEGER,
    pool_end_octet          INTEGER,
    bw_per_client_down_kbps INTEGER,
    bw_per_client_up_kbps   INTEGER,
    bw_total_down_kbps      INTEGER,
    bw_total_up_kbps        INTEGER,
    esp_ip                  TEXT,
    esp_seen_at             INTEGER,
    centralize_vouchers     INTEGER NOT NULL DEFAULT 0,
    esp_refused_ip          TEXT,
    esp_refused_at          INTEGER,
    esp_mac                 TEXT,
    esp_refused_mac         TEXT,
    esp_forgotten_at        INTEGER
);
CREATE TABLE IF NOT EXISTS board_refusals (
    vlan INTEGER NOT NULL,
    ip   TEXT NOT NULL,
    mac  TEXT NOT NULL,
    at   INTEGER NOT NULL,
    PRIMARY KEY (vlan, ip, mac)
);
)sql";

// Names are unique within a vlan, not across vlans. The ros_id index is not unique, so the schema
// does not stop two grants in one vlan from sharing an id. A grant with no device has mac '',
// never NULL.
const char* const GUEST_GRANTS_SQL = R"sql(
CREATE TABLE IF NOT EXISTS guest_grants (
    id             INTEGER PRIMARY KEY AUTOINCREMENT,
    vlan           INTEGER NOT NULL,
    ros_id         TEXT NOT NULL,
    name           TEXT NOT NULL,
    password       TEXT NOT NULL DEFAULT '',
    profile        TEXT NOT NULL DEFAULT '',
    server         TEXT NOT NULL DEFAULT '',
    limit_uptime_s INTEGER NOT NULL DEFAULT 0,
    comment        TEXT NOT NULL DEFAULT '',
    mac            TEXT NOT NULL DEFAULT '',
    expires_at     INTEGER,
    status         TEXT NOT NULL DEFAULT 'idle',
    manual_pause   INTEGER NOT NULL DEFAULT 0,
    used_s         INTEGER NOT NULL DEFAULT 0,
    client_ip      TEXT NOT NULL DEFAULT '',
    last_seen_at   INTEGER,
    created_at     INTEGER NOT NULL,
    updated_at     INTEGER NOT NULL,
    billed_at      INTEGER,
    UNIQUE (vlan, name)
);
CREATE INDEX IF NOT EXISTS idx_guest_grants_vlan_rosid ON guest_grants(vlan, ros_id);
CREATE INDEX IF NOT EXISTS idx_guest_grants_created ON guest_grants(created_at DESC, id DESC);
)sql";

// Kept apart from GUEST_GRANTS_SQL because an index on a column an older table lacks would fail
// the whole script. It has no closing semicolon, so it must be run alone and not joined to other
// parts.
const char* const GUEST_GRANTS_STATUS_INDEX_SQL =
    "CREATE INDEX IF NOT EXISTS idx_guest_grants_status "
    "ON guest_grants(status, created_at DESC, id DESC)";

// counted_coins and odo_dropped may be NULL, which keeps "no figure" distinct from a figure of 0;
// the expected and odo_ totals beside them default to 0. The index gives one device's collections
// newest first.
const char* const CASHBOX_LEDGER_SQL = R"sql(
CREATE TABLE IF NOT EXISTS cashbox_ledger (
    id             INTEGER PRIMARY KEY AUTOINCREMENT,
    device_key     TEXT NOT NULL,
    collected_at   INTEGER NOT NULL,
    period_from    INTEGER NOT NULL,
    expected_coins INTEGER NOT NULL DEFAULT 0,
    expected_pesos INTEGER NOT NULL DEFAULT 0,
    odo_coins      INTEGER NOT NULL DEFAULT 0,
    odo_pesos      INTEGER NOT NULL DEFAULT 0,
    odo_custom     INTEGER NOT NULL DEFAULT 0,
    odo_sales      INTEGER NOT NULL DEFAULT 0,
    counted_coins  INTEGER,
    note           TEXT NOT NULL DEFAULT '',
    created_at     INTEGER NOT NULL,
    odo_dropped    INTEGER
);
CREATE INDEX IF NOT EXISTS idx_cashbox_ledger_device ON cashbox_ledger(device_key, collected_at DESC);
)sql";

// The name is unique per vlan, so two vlans may each have a profile of the same name. The ros_id
// index only speeds up lookups and allows duplicates.
const char* const ROSAPI_PROFILES_SQL = R"sql(
CREATE TABLE IF NOT EXISTS rosapi_profiles (
    id                INTEGER PRIMARY KEY AUTOINCREMENT,
    vlan              INTEGER NOT NULL,
    ros_id            TEXT NOT NULL,
    name              TEXT NOT NULL,
    rate_limit        TEXT NOT NULL DEFAULT '',
    keepalive_timeout TEXT NOT NULL DEFAULT '',
    created_at        INTEGER NOT NULL,
    updated_at        INTEGER NOT NULL,
    UNIQUE (vlan, name)
);
CREATE INDEX IF NOT EXISTS idx_rosapi_profiles_vlan_rosid ON rosapi_profiles(vlan, ros_id);
)sql";

// Usernames are unique under SQLite's default comparison, which is case-sensitive: "Ana" and "ana"
// are two accounts. expires_at may be NULL.
const char* const SUBSCRIBER_ACCOUNTS_SQL = R"sql(
CREATE TABLE IF NOT EXISTS subscriber_accounts (
    id         INTEGER PRIMARY KEY AUTOINCREMENT,
    username   TEXT NOT NULL UNIQUE,
    password   TEXT NOT NULL DEFAULT '',
    down_kbps  INTEGER NOT NULL DEFAULT 0,
    up_kbps    INTEGER NOT NULL DEFAULT 0,
    expires_at INTEGER,
    status     TEXT NOT NULL DEFAULT 'active',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_subscriber_accounts_username ON subscriber_accounts(username);
)sql";

// Joined once, at the first call, and then shared. Parts are glued with nothing between them, so
// each must end in a semicolon, and an index must follow its table. CREATE TABLE IF NOT EXISTS
// leaves an existing table as it is: a column added to a constant above reaches an older database
// only through a migration.
const std::string& schema_sql() {
  static const std::string script = [] {
    std::string s;
    for (const char* part :
         {SCHEMA_VERSION_SQL, CONFIG_SQL, COIN_EVENTS_SQL, RATES_SQL, VOUCHERS_SQL,
          VOUCHERS_LIST_INDEXES_SQL, VOUCHERS_ACTIVE_MAC_INDEX_SQL.c_str(), SALE_RECORDS_SQL, REPORT_LOG_SQL, ABUSE_THROTTLE_SQL, ABUSE_LOG_SQL, REMOTE_VENDOS_SQL,
          GUEST_GRANTS_SQL, CASHBOX_LEDGER_SQL, ROSAPI_PROFILES_SQL, SUBSCRIBER_ACCOUNTS_SQL,
          COIN_SESSIONS_SQL}) {
      s += part;
    }
    return s;
  }();
  return script;
}

namespace {

// Fetched at first use and not at program start, so logging can be set up before it.
const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> l = log::get("taluvex-coin");
  return l;
}

// A mode that cannot be set leaves the file as readable as it was: worth a warning, not worth
// refusing to start the coin slot over.
void restrict_mode(const std::filesystem::path& path, mode_t mode) {
  if (chmod(path.c_str(), mode) != 0) {
    logger()->warn("init_db: chmod {:04o} {} failed: {}", mode, path.string(),
                   std::generic_category().message(errno));
  }
}

}  // namespace

// Logs and swallows a failure so that one bad column does not stop the start. The caller therefore
// cannot assume the column exists afterwards, which is why init_db asks has_column before it
// builds an index on one.
void migrate_add_column(SQLite::Database& conn, const std::string& table, const std::string& column,
                        const std::string& definition) {
  try {
    if (db::add_column_if_missing(conn, table, column, definition)) {
      logger()->info("schema migration: ALTER TABLE {} ADD COLUMN {}", table, column);
    }
  } catch (const std::exception& e) {
    logger()->warn("schema migration ALTER {} ADD {} failed: {}", table, column, e.what());
  }
}

namespace {

// Must match the names in VOUCHER_STATUS_COUNTS_SQL and the number of placeholders in
// has_status_counts; a name missing here would let a half-built set pass as complete.
constexpr std::array<const char*, 4> VOUCHER_STATUS_COUNTS_OBJECTS{
    "voucher_status_counts", "voucher_status_counts_insert", "voucher_status_counts_delete",
    "voucher_status_counts_update"};

// True only when the table and all three triggers exist. With three of the four found it says
// false, and the caller rebuilds the counts.
bool has_status_counts(SQLite::Database& conn) {
  SQLite::Statement q(conn,
                      "SELECT COUNT(*) FROM sqlite_master WHERE name IN (?, ?, ?, ?)");
  for (std::size_t i = 0; i < VOUCHER_STATUS_COUNTS_OBJECTS.size(); ++i) {
    q.bind(static_cast<int>(i + 1), VOUCHER_STATUS_COUNTS_OBJECTS[i]);
  }
  // COUNT without GROUP BY yields exactly one row, even when nothing matches, so the result of the
  // step needs no check.
  q.executeStep();
  return q.getColumn(0).getInt64() == static_cast<std::int64_t>(VOUCHER_STATUS_COUNTS_OBJECTS.size());
}

}  // namespace

// Returns true only when this call built the counts; false means they were already there or there
// is no vouchers table yet. If a statement throws, the transaction rolls back on the way out,
// triggers included, and the next start tries again. The first check spares ordinary starts the
// write lock.
bool init_voucher_status_counts(SQLite::Database& conn) {
  if (has_status_counts(conn)) return false;
  if (!conn.tableExists("vouchers")) return false;
  // The triggers and the fill in one immediate transaction: no write lands between the count
  // and the first trigger, and a second start racing this one finds the work done.
  SQLite::Transaction txn = db::begin_immediate(conn);
  // Leaving here drops the transaction without a commit, which undoes nothing because nothing has
  // been written yet.
  if (has_status_counts(conn)) return false;
  conn.exec(VOUCHER_STATUS_COUNTS_SQL);
  // If only some of the objects were there, old counts may have missed changes, and their rows
  // would clash with the fill on the status key.
  conn.exec("DELETE FROM voucher_status_counts");
  // With 3 active and 2 expired vouchers this writes (active, 3) and (expired, 2). A status with
  // no vouchers gets no row here, but the triggers leave a row at 0 when its last voucher goes, so
  // readers should treat both as zero.
  conn.exec("INSERT INTO voucher_status_counts(status, n) "
            "SELECT status, COUNT(*) FROM vouchers GROUP BY status");
  // SUM over no rows is NULL, hence the COALESCE. Read before the commit, so the figure is the
  // fill itself and not a later write.
  const std::int64_t counted =
      conn.execAndGet("SELECT COALESCE(SUM(n), 0) FROM voucher_status_counts").getInt64();
  txn.commit();
  // A new database has nothing worth a line.
  if (counted > 0) {
    logger()->info("voucher_status_counts: kept by triggers from now on, {} vouchers counted",
                   counted);
  }
  return true;
}

// Returns the open connection, which the caller then owns. Failing to set a mode or add a column
// is only logged; failing to create the directory, open the database or run the schema and seed
// statements throws. Those steps do not share one transaction, so a failure leaves the earlier
// ones in place and the next start carries on from there.
SQLite::Database init_db() {
  const std::filesystem::path path(db::DB_PATH);
  const std::filesystem::path dir = path.parent_path();
  std::filesystem::create_directories(dir);
  // The database holds clear-text secrets (router-API and subscriber passwords): root only,
  // also when an older install left wider modes behind.
  restrict_mode(dir, 0700);
  // Opened after the directory is closed to others, so the file cannot be reached by path in the
  // moment before its own mode is set.
  SQLite::Database conn = db::open_db(false);
  restrict_mode(path, 0600);
  // Follows the chmod because SQLite gives the -wal and -shm files it creates the mode of the
  // database file. WAL lets readers go on while one connection writes, and the setting stays in
  // the file.
  conn.exec("PRAGMA journal_mode=WAL");
  // Applies to this connection only. In WAL mode a power cut may lose the latest commits but does
  // not corrupt the database.
  conn.exec("PRAGMA synchronous=NORMAL");
  conn.exec(schema_sql());

  // The tables exist by now, and on a new database these calls find nothing to add. Definitions
  // must agree with the CREATE TABLE text. SQLite refuses to add a NOT NULL column without a
  // non-null default, hence DEFAULT 0: existing rows then read 0, and the nullable columns read
  // NULL.
  migrate_add_column(conn, "abuse_throttle", "consecutive_locks", "INTEGER NOT NULL DEFAULT 0");
  migrate_add_column(conn, "vouchers", "client_ip", "TEXT");
  migrate_add_column(conn, "vouchers", "shelf_life_minutes", "INTEGER");
  migrate_add_column(conn, "vouchers", "manual_pause", "INTEGER NOT NULL DEFAULT 0");
  migrate_add_column(conn, "vouchers", "source_vlan", "INTEGER");
  migrate_add_column(conn, "vouchers", "buyer_ip", "TEXT");
  migrate_add_column(conn, "vouchers", "buyer_mac", "TEXT");
  migrate_add_column(conn, "vouchers", "billed_at", "INTEGER");
  migrate_add_column(conn, "vouchers", "slot_coins", "INTEGER NOT NULL DEFAULT 0");
  migrate_add_column(conn, "guest_grants", "billed_at", "INTEGER");
  migrate_add_column(conn, "coin_sessions", "rates_json", "TEXT");
  // After the column: an older table gains it only above.
  if (db::has_column(conn, "vouchers", "buyer_ip")) {
    conn.exec("CREATE INDEX IF NOT EXISTS idx_vouchers_buyer_ip ON vouchers(buyer_ip)");
  }
  // Every login page asks for the device's unconnected purchase: by index, not over every
  // printed voucher still on the shelf.
  if (db::has_column(conn, "vouchers", "buyer_mac")) {
    conn.exec(
        "CREATE INDEX IF NOT EXISTS idx_vouchers_pending_buyer_mac ON vouchers(buyer_mac) "
        "WHERE status = 'pending'");
  }
  // No migration above adds this column, so a table without it simply goes without both indexes.
  if (db::has_column(conn, "guest_grants", "status")) {
    conn.exec(GUEST_GRANTS_STATUS_INDEX_SQL);
    conn.exec(GUEST_GRANTS_ACTIVE_MAC_INDEX_SQL);
  }
  // Runs after the schema script, so the vouchers table is there to be counted.
  init_voucher_status_counts(conn);

  const std::int64_t now = clock::now_unix();
  // A key that already exists keeps its value and its updated_at; only missing keys get the
  // default.
  for (const SeedConfig& c : DEFAULT_CONFIG) {
    db::statement(conn, "INSERT OR IGNORE INTO config(key, value, updated_at) VALUES (?, ?, ?)",
                  c.key, c.value, now)
        .exec();
  }
  // Keeps the oldest row for each coin count: of ids 1 and 4 for 5 coins and id 6 for 10 coins, id
  // 4 goes. Must come first, since the unique index cannot be built over duplicates.
  conn.exec("DELETE FROM rates WHERE id NOT IN (  SELECT MIN(id) FROM rates GROUP BY coins)");
  // Also what makes the seeding below repeatable: ids are assigned fresh, so without this index
  // INSERT OR IGNORE would find no conflict and add the default rates again at every start.
  conn.exec("CREATE UNIQUE INDEX IF NOT EXISTS idx_rates_coins ON rates(coins)");
  // A rate already set for the same number of coins stays as it is, whatever its minutes, name or
  // active flag.
  for (const SeedRate& r : DEFAULT_RATES) {
    db::statement(conn,
                  "INSERT OR IGNORE INTO rates(coins, minutes, validity_minutes, name, active, "
                  "locked, created_at, updated_at) VALUES (?, ?, ?, ?, 1, ?, ?, ?)",
                  r.coins, r.minutes, r.validity_minutes, r.name, r.locked, now, now)
        .exec();
  }
  // Written last, so a start that threw earlier does not record the version. Rows of earlier
  // versions stay, so the highest one is the newest schema applied.
  db::statement(conn, "INSERT OR IGNORE INTO schema_version(version) VALUES (?)", SCHEMA_VERSION)
      .exec();
  return conn;
}

}  // namespace taluvex::schema
