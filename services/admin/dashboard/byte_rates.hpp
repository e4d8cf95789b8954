// Rates from two readings of running byte counters, as the WAN gauge and the traffic table
// show them: kilobits (of 1000) per second over the time between the readings.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

namespace taluvex::admin {

inline constexpr std::int64_t NS_PER_SECOND = 1'000'000'000;
// A reading older than this gives no rate: a stale reading is not averaged over a long gap.
inline constexpr std::int64_t RATE_WINDOW_NS = 60 * NS_PER_SECOND;

struct ByteReading {
  std::int64_t down_bytes = 0;
  std::int64_t up_bytes = 0;
  std::int64_t ts_ns = 0;  // monotonic
};

struct Rates {
  std::int64_t down_kbps = 0;
  std::int64_t up_kbps = 0;
  bool operator==(const Rates&) const = default;
};

// 0 without a previous reading, when no time passed or more than RATE_WINDOW_NS did; a counter
// that went back (a reset interface, a class made again) gives 0 in its direction. Truncated.
inline Rates rates_between(const std::optional<ByteReading>& previous, const ByteReading& reading) {
  if (!previous) return {};
  const std::int64_t dt_ns = reading.ts_ns - previous->ts_ns;
  if (dt_ns <= 0 || dt_ns > RATE_WINDOW_NS) return {};
  const double seconds = static_cast<double>(dt_ns) / static_cast<double>(NS_PER_SECOND);
  const auto kbps = [seconds](std::int64_t delta) {
    return static_cast<std::int64_t>(static_cast<double>(std::max<std::int64_t>(delta, 0)) * 8.0 /
                                     1000.0 / seconds);
  };
  return {kbps(reading.down_bytes - previous->down_bytes),
          kbps(reading.up_bytes - previous->up_bytes)};
}

}  // namespace taluvex::admin
