// Wall and monotonic time for every module. Tests may pin the wall clock so that billing,
// expiry and throttle code can be driven through time without sleeping. Also the clock's
// status for the operator: the board has no real-time clock, so its time can jump at the
// first NTP synchronisation after boot and is worth showing with how far it can be trusted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace taluvex::clock {

// Unix time in seconds, with the fraction.
double now();
// Unix time truncated to whole seconds.
std::int64_t now_unix();
// CLOCK_MONOTONIC in nanoseconds (never pinned: it measures intervals only).
std::int64_t monotonic_ns();

// Pins the wall clock at the given unix time until unpin(); advance() moves a pinned clock.
void pin(double unix_seconds);
void advance(double seconds);
void unpin();

struct ClockStatus {
  std::int64_t now_unix = 0;
  std::string tz;  // zone name, never empty ("UTC" at worst)
  bool ntp_synced = false;
  std::optional<std::int64_t> last_sync_age_s;  // whole seconds since the last NTP sync
};

// Best-effort: every probe falls back silently (zone to "UTC", sync to false, age to
// nullopt). Runs `timedatectl` once, for at most 3 s.
ClockStatus read_clock_status();

}  // namespace taluvex::clock
