// The clock's status for the operator: the board has no real-time clock, so its time can jump
// at the first NTP synchronisation after boot and is worth showing with how far it can be
// trusted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace taluvex::time_sync {

struct ClockStatus {
  std::int64_t now_unix = 0;
  std::string tz;  // zone name, never empty ("UTC" at worst)
  bool ntp_synced = false;
  std::optional<std::int64_t> last_sync_age_s;  // whole seconds since the last NTP sync
};

// The zone the host runs in as its files name it: the target of the /etc/localtime link after
// "/zoneinfo/", else the content of /etc/timezone (ASCII only); "" when neither names one.
std::string host_zone();

// Best-effort: every probe falls back silently (zone to "UTC", sync to false, age to
// nullopt). Runs `timedatectl` once, for at most 3 s.
ClockStatus read_clock_status();

}  // namespace taluvex::time_sync
