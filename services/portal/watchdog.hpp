// The coin sessions nobody ends: the watchdog ends a session whose page stopped polling, or
// that took no coin for the slot's time-out whatever its polls say, and settles its coins as
// its Done would (a paying session's as new vouchers, an extend session's onto its voucher).
// A session it cannot settle (the database unreadable, or coins the coin daemon has not
// stored yet) stays, slot off, for the next pass. An open session whose slot it finds off (the
// coin daemon restarted under it) gets it powered again. At
// start, before the portal serves, the sessions a killed portal left in the database are
// settled the same way.
#pragma once

#include <cstdint>
#include <thread>

#include "portal/coin_slot.hpp"

namespace taluvex::portal::watchdog {

inline constexpr std::int64_t TICK_SECS = 5;
inline constexpr std::int64_t TIMEOUT_SECS = 15;

// How long a coin session may go without a coin (or, before the first, since its start): the
// page's countdown, with the poll's grace on top, so that the page's own Done comes first.
std::int64_t slot_time_out_secs();

// One pass at now.
void pass(CoinSlot& slot, std::int64_t now);

// The sessions stored in the database, settled. Until they can be read, nobody else gets the
// slot (every pass tries again).
void settle_stored(CoinSlot& slot, std::int64_t now);

// The watchdog's thread: a pass every TICK_SECS, the first one tick after the start, until
// destroyed.
class Watchdog {
 public:
  explicit Watchdog(CoinSlot& slot);

 private:
  std::jthread worker_;
};

}  // namespace taluvex::portal::watchdog
