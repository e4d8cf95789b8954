// The monotonic clock and the sleeps of the coin store's retries, behind one seam so that a
// test can let the 30 s retry limit pass in milliseconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace taluvex::coin {

class TimeSource {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~TimeSource() = default;
  virtual TimePoint now() = 0;
  // Waits on cv (lock held by the caller) until ready() is true or deadline has passed;
  // returns ready(). TimePoint::max() waits for ready() alone.
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          TimePoint deadline, const std::function<bool()>& ready) = 0;
};

// The steady clock and real waits.
TimeSource& steady_time();

}  // namespace taluvex::coin
