/*
 * Works out one throttle key per client and uses it to ask whether that key is locked, to count an
 * empty try or to clear the count. No state is kept here: the key is derived again on each call,
 * and counters and locks are reached through the abuse functions.
 */
#include "portal/abuse_use.hpp"

#include <cstdint>

#include "common/access/abuse.hpp"
#include "common/config/settings_store.hpp"
#include "portal/portal.hpp"

namespace taluvex::portal {

namespace {

// The portal's own fallbacks, for a setting that reads as zero.
std::int64_t setting_or(const char* key, std::int64_t fallback) {
  // Zero cannot switch a limit off, since it yields the fallback; a negative value is passed on as
  // it is.
  const std::int64_t value = settings_store::integer(key);
  return value != 0 ? value : fallback;
}

}  // namespace

std::optional<std::string> abuse_key(Client& client) {
  const std::optional<std::string> mac =
      client.has_address() ? client.mac() : std::optional<std::string>();
  return abuse::throttle_key(client.ip(), mac);
}

std::optional<JsonAnswer> abuse_lock_check(Client& client) {
  return lock_answer(abuse_key(client), client.ip(), "Too many tries without inserting a coin");
}

std::optional<JsonAnswer> lock_answer(const std::optional<std::string>& key, const std::string& ip,
                                      const std::string& reason) {
  const abuse::LockState lock = abuse::check_locked(key);
  if (!lock.locked) return std::nullopt;
  const std::int64_t seconds = lock.seconds_remaining;
  // Adding 59 before the division rounds up: 61 seconds give 120 / 60 = 2 minutes, 60 give 1, and
  // 1 gives 1 rather than 0.
  const std::int64_t minutes = (seconds + 59) / 60;
  logger()->info("abuse lockout hit by {} (key={}, {}s remaining)", ip, key.value_or(""), seconds);
  return JsonAnswer{429,
                    {{"ok", false},
                     {"error", "abuse_locked"},
                     {"message", reason + ". Try again in " + std::to_string(minutes) + " min."},
                     {"seconds_remaining", seconds}}};
}

void abuse_record_empty(Client& client) {
  const std::optional<std::string> key = abuse_key(client);
  // Without a key there is nothing to count against, so the settings are not read either.
  if (!key) return;
  const std::int64_t max_attempts = setting_or("portal_abuse_max_no_coin_attempts", 3);
  const std::int64_t lock_minutes = setting_or("portal_abuse_lock_duration_minutes", 15);
  const std::int64_t decay_minutes = setting_or("portal_abuse_decay_window_minutes", 30);
  const std::int64_t max_lock_minutes = setting_or("portal_abuse_lock_max_minutes", 240);
  abuse::record_attempt(key, max_attempts, lock_minutes, decay_minutes, max_lock_minutes);
}

void abuse_reset(Client& client) {
  const std::optional<std::string> key = abuse_key(client);
  if (key) abuse::reset_counter(key);
}

}  // namespace taluvex::portal
