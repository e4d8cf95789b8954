/*
 * Reads the daemon's settings from the config table and derives its working intervals from them.
 * read_settings gets each key through get_config_int, which seeds missing rows; derive_timing then
 * applies the limits, and config_line prints the outcome. The limits are applied only to the
 * derived Timing, so the stored rows keep what was written in them.
 */
#include "session/settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "common/base/text.hpp"
#include "session/logger.hpp"

namespace taluvex::session {

namespace {

std::optional<std::string> stored_value(SQLite::Database& conn, const std::string& key) {
  SQLite::Statement q(conn, "SELECT value FROM config WHERE key=?");
  q.bind(1, key);
  if (!q.executeStep()) return std::nullopt;
  return q.getColumn(0).getString();
}

}  // namespace

std::int64_t get_config_int(SQLite::Database& conn, const std::string& key,
                            std::int64_t default_value) {
  try {
    if (const auto stored = stored_value(conn, key)) {
      if (const auto value = text::parse_int(*stored)) return *value;
    }
    // Reached for a missing row and for one that holds no whole number; OR IGNORE leaves the
    // latter untouched.
    db::exec_in(conn, "INSERT OR IGNORE INTO config(key, value, updated_at) VALUES (?, ?, ?)", key,
                std::to_string(default_value), clock::now_unix());
  } catch (const std::exception& e) {
    logger()->warn("config read failed for {}: {} — using default {}", key, e.what(),
                   default_value);
  }
  return default_value;
}

Settings read_settings() {
  try {
    SQLite::Database conn = db::open_db(false);
    Settings s;
    s.tick_interval_s = get_config_int(conn, KEY_TICK_INTERVAL, DEFAULT_TICK_INTERVAL_S);
    s.pending_max_age_s = get_config_int(conn, KEY_PENDING_MAX_AGE, DEFAULT_PENDING_MAX_AGE_S);
    s.idle_timeout_s = get_config_int(conn, KEY_IDLE_TIMEOUT, DEFAULT_IDLE_TIMEOUT_S);
    return s;
  } catch (const std::exception& e) {
    // get_config_int handles its own errors, so one failing key falls back alone; this catch
    // serves a database that did not open.
    logger()->warn("config read failed: {} — using defaults", e.what());
    return Settings{};
  }
}

Timing derive_timing(const Settings& settings) {
  Timing t;
  t.tick_interval_s = std::max(settings.tick_interval_s, MIN_TICK_INTERVAL_S);
  t.pending_max_age_s = settings.pending_max_age_s;
  t.idle_timeout_s = std::clamp(settings.idle_timeout_s, MIN_IDLE_TIMEOUT_S, MAX_IDLE_TIMEOUT_S);
  // Three passes fit into one idle time-out, unless the floor sets the interval.
  t.presence_interval_s = std::max(t.idle_timeout_s / 3, MIN_PRESENCE_INTERVAL_S);
  // The largest term wins. An idle time-out of 30 gives a presence interval of 10 and max(20, 20,
  // 25) = 25, where the crash allowance decides; 90 gives 30 and max(60, 60, 45) = 60.
  t.nft_window_s = std::max({t.idle_timeout_s - t.presence_interval_s, 2 * t.presence_interval_s,
                             t.presence_interval_s + CRASH_RESTART_S});
  return t;
}

// Shows the values in force, not the stored ones: a stored tick interval of 10 appears as
// bill_interval=60s.
std::string config_line(const Timing& t) {
  return fmt::format(
      "config: bill_interval={}s idle_timeout={}s (nft window {}s) presence_pass={}s "
      "pending_max_age={}s",
      t.tick_interval_s, t.idle_timeout_s, t.nft_window_s, t.presence_interval_s,
      t.pending_max_age_s);
}

}  // namespace taluvex::session
