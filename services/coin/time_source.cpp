/*
 * Supplies real time and real condition-variable waits through one shared instance.
 */
#include "coin/time_source.hpp"

namespace taluvex::coin {

namespace {

class SteadyTime final : public TimeSource {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }

  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  TimePoint deadline, const std::function<bool()>& ready) override {
    // The maximum time point means no deadline, so it takes the untimed wait and only ready can
    // end it.
    if (deadline == TimePoint::max()) {
      cv.wait(lock, ready);
      return true;
    }
    return cv.wait_until(lock, deadline, ready);
  }
};

}  // namespace

TimeSource& steady_time() {
  static SteadyTime instance;
  return instance;
}

}  // namespace taluvex::coin
