/*
 * Lets one line per interval through and counts the others. held_ rises only after a line was
 * written, so flush_due and flush can read last_written_ whenever held_ is not zero.
 */
#include "coin/line_limiter.hpp"

namespace taluvex::coin {

std::optional<std::size_t> LineLimiter::admit(TimePoint now) {
  if (last_written_ && now - *last_written_ < interval_) {
    ++held_;
    return std::nullopt;
  }
  last_written_ = now;
  const std::size_t held = held_;
  held_ = 0;
  return held;
}

std::optional<LineLimiter::TimePoint> LineLimiter::flush_due() const {
  if (held_ == 0) return std::nullopt;
  return *last_written_ + interval_;
}

std::size_t LineLimiter::flush(TimePoint now) {
  if (held_ == 0 || now - *last_written_ < interval_) return 0;
  last_written_ = now;
  const std::size_t held = held_;
  held_ = 0;
  return held;
}

}  // namespace taluvex::coin
