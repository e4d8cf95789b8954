// Pulses accepted and rejected since this start: written by the pulse loop only, read by the
// socket thread without a lock.
#pragma once

#include <atomic>
#include <cstdint>

namespace taluvex::coin {

struct CoinStats {
  std::atomic<std::int64_t> accepted{0};
  std::atomic<std::int64_t> rejected{0};
};

}  // namespace taluvex::coin
