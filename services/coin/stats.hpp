// Pulses accepted and rejected since this start, written by the pulse loop and the coin store,
// read by the socket thread without a lock; and the coins handed to the store that are not
// rows yet (in memory or in the spool), which a purchase's end waits for.
#pragma once

#include <atomic>
#include <cstdint>

namespace taluvex::coin {

struct CoinStats {
  std::atomic<std::int64_t> accepted{0};
  std::atomic<std::int64_t> rejected{0};
  std::atomic<std::int64_t> unstored{0};
};

}  // namespace taluvex::coin
