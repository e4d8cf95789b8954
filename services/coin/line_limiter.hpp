// At most one log line per interval for a stream of like failures: the lines held back are
// counted, and their number goes out with the next line written.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

namespace taluvex::coin {

class LineLimiter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit LineLimiter(std::chrono::milliseconds interval) : interval_(interval) {}

  // For a failure at now: the number of lines held back before it when its line may be
  // written, none when it is held back too.
  std::optional<std::size_t> admit(TimePoint now);
  // When lines are held back: the time at which flush() reports them.
  std::optional<TimePoint> flush_due() const;
  // The held-back lines, once an interval has passed since the last line written (0
  // otherwise, or when none are held); they then count as written now.
  std::size_t flush(TimePoint now);

 private:
  std::chrono::milliseconds interval_;
  std::optional<TimePoint> last_written_;
  std::size_t held_ = 0;
};

}  // namespace taluvex::coin
