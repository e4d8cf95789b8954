// The one definition of the state database's tables, and init_db, which brings whatever
// lies at DB_PATH to the current schema. Modules that own a table and must work before the
// coin daemon has run create it from the same definition here.
#pragma once

#include <SQLiteCpp/Database.h>

#include <string>

namespace taluvex::schema {

inline constexpr int SCHEMA_VERSION = 2;

// Each table with its indexes, every statement "IF NOT EXISTS".
extern const char* const SCHEMA_VERSION_SQL;
extern const char* const CONFIG_SQL;
extern const char* const COIN_EVENTS_SQL;
extern const char* const RATES_SQL;
extern const char* const VOUCHERS_SQL;
// Also apart, for a database made before they existed: the voucher list pages newest first
// (created_at, then code) in each status tab and overall without a sort of the whole table.
extern const char* const VOUCHERS_LIST_INDEXES_SQL;
// A MAC as the code compares them (mac::folded: ASCII letters lower-cased, blanks at both
// ends dropped; blanks beyond ASCII are not expected in a MAC column), as an SQL expression of
// the column mac. A statement must write it exactly so to be served by the indexes below.
extern const char* const FOLDED_MAC_SQL;
// Whether a device is still held by an active voucher or grant, asked inside the write lock
// of whatever takes a device off: a lookup of that MAC alone, however many sessions run.
extern const std::string VOUCHERS_ACTIVE_MAC_INDEX_SQL;
// Apart from the table for the same reason as GUEST_GRANTS_STATUS_INDEX_SQL below.
extern const std::string GUEST_GRANTS_ACTIVE_MAC_INDEX_SQL;
// The number of vouchers of each status, kept by triggers on vouchers, so that every writer
// keeps it without code of its own and the voucher list shows its tabs without counting the
// table. Writers must not INSERT OR REPLACE into vouchers: the row it deletes fires no
// trigger. Not part of schema_sql(): an existing table needs the fill, see
// init_voucher_status_counts.
extern const char* const VOUCHER_STATUS_COUNTS_SQL;
extern const char* const SALE_RECORDS_SQL;
extern const char* const REPORT_LOG_SQL;
extern const char* const ABUSE_THROTTLE_SQL;
extern const char* const ABUSE_LOG_SQL;
extern const char* const REMOTE_VENDOS_SQL;
extern const char* const GUEST_GRANTS_SQL;
// Apart from the table: tables made by older versions gain the status column only when the
// grant store migrates them, so the index comes once the column is there. Every session pass
// reads the active grants inside its write transaction, which without it scans them all; the
// operator's grant pages filtered by status read it newest first, without a sort.
extern const char* const GUEST_GRANTS_STATUS_INDEX_SQL;
extern const char* const CASHBOX_LEDGER_SQL;
extern const char* const ROSAPI_PROFILES_SQL;
extern const char* const SUBSCRIBER_ACCOUNTS_SQL;
extern const char* const COIN_SESSIONS_SQL;

// The whole script, the tables in the order above.
const std::string& schema_sql();

struct SeedConfig {
  const char* key;
  const char* value;
};
inline constexpr SeedConfig DEFAULT_CONFIG[] = {
    {"gpiochip", "/dev/gpiochip0"},  {"pulse_line", "12"},    {"slot_power_line", "11"},
    {"slot_power_active_high", "1"}, {"coin_pulse_ms", "80"}, {"max_coins_per_minute", "60"},
};

struct SeedRate {
  int coins;
  int minutes;
  int validity_minutes;
  const char* name;
  int locked;
};
inline constexpr SeedRate DEFAULT_RATES[] = {
    {1, 12, 24, "P1 = 12 min", 1},
    {5, 60, 120, "P5 = 60 min", 0},
    {10, 120, 240, "P10 = 120 min", 0},
};

// Adds the column when a probe of the table misses it. Never throws: a failure is logged as
// a warning and the next start tries again. Names and definition are program constants.
void migrate_add_column(SQLite::Database& conn, const std::string& table, const std::string& column,
                        const std::string& definition);

// Creates voucher_status_counts with its triggers when any of them is missing and fills it
// from vouchers, all in one immediate transaction; true when it did. Does nothing without a
// vouchers table. Throws when the work fails; nothing is written then.
bool init_voucher_status_counts(SQLite::Database& conn);

// Creates /var/lib/taluvex (0700) and the database (0600), switches it to WAL, applies the
// script, the column migrations, the voucher status counts and the seeds, and returns the connection (autocommit,
// synchronous NORMAL, 5 s busy wait). Errors other than migration failures are thrown.
SQLite::Database init_db();

}  // namespace taluvex::schema
