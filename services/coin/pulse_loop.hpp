// The pulse loop: waits for edges, passes each through the debouncer and stores every
// accepted coin as one coin_events row before the accepted counter moves. A coin whose
// insert fails (a database locked by another service, a full disk) stays in memory and is
// tried again, in pulse order, for up to INSERT_RETRY_LIMIT; only then does the error end
// the loop. The GPIO line keeps being read meanwhile so that the kernel's small event queue
// cannot overflow.
#pragma once

#include <SQLiteCpp/Database.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

#include "coin/debouncer.hpp"
#include "coin/gpio_manager.hpp"
#include "coin/stats.hpp"

namespace taluvex::coin {

inline constexpr std::chrono::seconds PULSE_WAIT{1};
inline constexpr std::chrono::seconds INSERT_RETRY_LIMIT{30};

// One coin_events row, committed on its own.
void insert_coin_event(SQLite::Database& conn, std::int64_t ts_unix, std::int64_t ts_monotonic_ns);

class PulseLoop {
 public:
  PulseLoop(GpioManager& gpio, CoinDebouncer& debouncer, SQLite::Database& conn, CoinStats& stats);

  // Steps until stop_requested() (tested between waits) answers true, then stores the coins
  // still held. Throws the GPIO error, or the insert error that outlived the retry limit.
  void run(const std::function<bool()>& stop_requested);

  // One wait for edges (shorter when a held coin is due for another try), then the
  // debouncer and the inserts for what arrived.
  void step();

 private:
  using Clock = std::chrono::steady_clock;
  struct PendingCoin {
    std::int64_t ts_unix;
    std::int64_t ts_monotonic_ns;
  };

  void take(const EdgeEvent& edge);
  void store_due();
  void store_all_held();
  std::chrono::nanoseconds wait_time() const;

  GpioManager& gpio_;
  CoinDebouncer& debouncer_;
  SQLite::Database& conn_;
  CoinStats& stats_;
  std::deque<PendingCoin> pending_;
  std::optional<Clock::time_point> failing_since_;
  Clock::time_point next_try_{};
  std::chrono::milliseconds backoff_{0};
};

}  // namespace taluvex::coin
