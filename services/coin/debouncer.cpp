/*
 * Judges each edge by its spacing from the last accepted one, then by the ceiling, and records it
 * only if it passes both.
 */
#include "coin/debouncer.hpp"

#include <limits>

namespace taluvex::coin {

namespace {

constexpr double WINDOW_S = 60.0;

std::int64_t ms_to_ns_saturated(std::int64_t ms) {
  std::int64_t ns = 0;
  // A setting too large for nanoseconds becomes the longest window instead of wrapping to a short
  // or negative one.
  if (__builtin_mul_overflow(ms, 1'000'000, &ns)) {
    return ms < 0 ? std::numeric_limits<std::int64_t>::min()
                  : std::numeric_limits<std::int64_t>::max();
  }
  return ns;
}

}  // namespace

CoinDebouncer::CoinDebouncer(std::int64_t pulse_ms, std::int64_t max_per_minute)
    : pulse_ns_(ms_to_ns_saturated(pulse_ms)), max_per_minute_(max_per_minute) {}

Verdict CoinDebouncer::accept(std::int64_t ts_ns) {
  std::lock_guard guard(lock_);
  // With a 50 ms setting, an edge 49,999,999 ns after the last coin is bounce and one exactly
  // 50,000,000 ns after it passes.
  if (ts_ns - last_accepted_ns_ < pulse_ns_) return {false, REJECT_DEBOUNCE};
  const double pulse_s = static_cast<double>(ts_ns) / 1e9;
  const double cutoff = pulse_s - WINDOW_S;
  std::erase_if(recent_, [cutoff](double t) { return t <= cutoff; });
  if (static_cast<std::int64_t>(recent_.size()) >= max_per_minute_) return {false, REJECT_FLOOD};
  last_accepted_ns_ = ts_ns;
  recent_.push_back(pulse_s);
  return {true, std::nullopt};
}

}  // namespace taluvex::coin
