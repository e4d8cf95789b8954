/*
 * Takes edges in the order the GPIO manager returns them, through the debouncer, to the coin store
 * or the rejected count. run and drain differ only in when they stop repeating step.
 */
#include "coin/pulse_loop.hpp"

#include "coin/logger.hpp"
#include "common/base/clock.hpp"

namespace taluvex::coin {

PulseLoop::PulseLoop(GpioManager& gpio, CoinDebouncer& debouncer, CoinStore& store,
                     CoinStats& stats)
    : gpio_(gpio), debouncer_(debouncer), store_(store), stats_(stats) {}

void PulseLoop::run(const std::function<bool()>& stop_requested) {
  while (!stop_requested() && !store_.failed()) step();
}

void PulseLoop::drain(std::chrono::milliseconds duration) {
  const auto end = std::chrono::steady_clock::now() + duration;
  // The time left is worked out anew for each step, so no wait is asked to run past the end.
  for (auto left = end - std::chrono::steady_clock::now(); left > left.zero();
       left = end - std::chrono::steady_clock::now()) {
    step(left);
  }
}

void PulseLoop::step(std::chrono::nanoseconds wait) {
  for (const EdgeEvent& edge : gpio_.wait_pulse(wait)) {
    const Verdict verdict = debouncer_.accept(edge.timestamp_ns);
    if (verdict.accepted) {
      store_.add({clock::now_unix(), edge.timestamp_ns});
      continue;
    }
    // fetch_add returns the old value; the added one makes the logged count include this pulse.
    const std::int64_t rejected = stats_.rejected.fetch_add(1, std::memory_order_relaxed) + 1;
    logger()->debug("rejected pulse: {} (rejected={})", *verdict.reason, rejected);
  }
}

}  // namespace taluvex::coin
