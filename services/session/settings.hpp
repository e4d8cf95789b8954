// The daemon's three settings, read once at start, and the timing that follows from them.
#pragma once

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <string>

namespace taluvex::session {

// Private rows of the config table, like lan_guard's pending rows: only this daemon reads
// them and seeds the missing ones. settings_store::SETTINGS does not list them, so no admin
// form edits them.
inline constexpr const char* KEY_TICK_INTERVAL = "session_tick_interval_s";
inline constexpr const char* KEY_PENDING_MAX_AGE = "pending_voucher_max_age_s";
inline constexpr const char* KEY_IDLE_TIMEOUT = "session_idle_timeout_s";

inline constexpr std::int64_t DEFAULT_TICK_INTERVAL_S = 60;
inline constexpr std::int64_t DEFAULT_PENDING_MAX_AGE_S = 3600;
inline constexpr std::int64_t DEFAULT_IDLE_TIMEOUT_S = 30;
// A billing pass charges one whole minute, so billing more often than once a minute would
// overcharge.
inline constexpr std::int64_t MIN_TICK_INTERVAL_S = 60;
inline constexpr std::int64_t MIN_IDLE_TIMEOUT_S = 15;
// A day: a hand-edited value can neither overflow the wait nor nft's element time-out.
inline constexpr std::int64_t MAX_IDLE_TIMEOUT_S = 86400;
inline constexpr std::int64_t MIN_PRESENCE_INTERVAL_S = 5;
// How long systemd takes to bring back a daemon that crashed, to its first renewal: the unit's
// RestartSec (2 s), then the start up to the first pass's refresh, which took 9.5 s more on
// the board (11.5 s from a kill -9 to the renewal). An element renewed just before a pass
// that never came must outlast the presence interval and this, or a crash cuts its customer
// off until the daemon is back.
inline constexpr std::int64_t CRASH_RESTART_S = 15;

// The stored whole number (blanks and a sign allowed). A missing row is seeded with the
// default at the current time; a row that holds no whole number is left as it is. Either
// way, and on any database error (logged), the default is returned. Never throws.
std::int64_t get_config_int(SQLite::Database& conn, const std::string& key,
                            std::int64_t default_value);

struct Settings {
  std::int64_t tick_interval_s = DEFAULT_TICK_INTERVAL_S;
  std::int64_t pending_max_age_s = DEFAULT_PENDING_MAX_AGE_S;
  std::int64_t idle_timeout_s = DEFAULT_IDLE_TIMEOUT_S;
};

// The three settings as stored; all three defaults when the database cannot be opened.
Settings read_settings();

struct Timing {
  std::int64_t tick_interval_s = 0;      // least time between the starts of two billing passes
  std::int64_t pending_max_age_s = 0;    // shown only: pending vouchers carry their deadline
  std::int64_t idle_timeout_s = 0;       // within MIN_IDLE_TIMEOUT_S..MAX_IDLE_TIMEOUT_S
  std::int64_t presence_interval_s = 0;  // the wait after each pass, a grant's charge per pass
  // The element time-out of a refreshed MAC: at least the presence interval and a crash's
  // restart (CRASH_RESTART_S).
  std::int64_t nft_window_s = 0;
  bool operator==(const Timing&) const = default;
};

Timing derive_timing(const Settings& settings);

// "config: bill_interval=60s idle_timeout=30s (nft window 20s) presence_pass=10s ..."
std::string config_line(const Timing& timing);

}  // namespace taluvex::session
