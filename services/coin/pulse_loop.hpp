// The pulse loop: waits for edges, passes each through the debouncer and hands every
// accepted coin to the coin store, whose thread stores it. The loop itself never waits for
// the database, so the GPIO line keeps being read and the kernel's small event queue
// cannot overflow while an insert waits.
#pragma once

#include <chrono>
#include <functional>

#include "coin/coin_store.hpp"
#include "coin/debouncer.hpp"
#include "coin/gpio_manager.hpp"
#include "coin/stats.hpp"

namespace taluvex::coin {

inline constexpr std::chrono::seconds PULSE_WAIT{1};
// How long the pulse line is still read once the slot is off at a stop: a coin already in the
// acceptor when its power went still sends its pulses, and edges the kernel queued before the
// stop are read too.
inline constexpr std::chrono::milliseconds STOP_DRAIN{300};

class PulseLoop {
 public:
  PulseLoop(GpioManager& gpio, CoinDebouncer& debouncer, CoinStore& store, CoinStats& stats);

  // Steps until stop_requested() (tested between waits) answers true or the store gave up.
  // Throws the GPIO error.
  void run(const std::function<bool()>& stop_requested);

  // One wait for edges, then the debouncer for each that arrived.
  void step(std::chrono::nanoseconds wait = PULSE_WAIT);

  // Steps for at least `duration`, counting every coin that arrives meanwhile. Throws the
  // GPIO error.
  void drain(std::chrono::milliseconds duration);

 private:
  GpioManager& gpio_;
  CoinDebouncer& debouncer_;
  CoinStore& store_;
  CoinStats& stats_;
};

}  // namespace taluvex::coin
