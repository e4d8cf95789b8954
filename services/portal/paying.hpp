// Buying a voucher at the box's own coin slot: Insert Coin opens a paying session, the page
// polls the live status (which keeps the session alive), and Done turns the coins into a
// pending voucher or Cancel forfeits them. A session whose page stopped polling is ended by
// the watchdog, which sells its coins as Done would. Every end feeds the abuse throttle: no
// coin is one empty attempt, coins clear the device's count.
#pragma once

#include <cstdint>
#include <thread>

#include "portal/answer.hpp"
#include "portal/coin_slot.hpp"
#include "portal/identity.hpp"
#include "portal/web.hpp"

namespace taluvex::portal::paying {

inline constexpr std::int64_t WATCHDOG_TICK_SECS = 5;
inline constexpr std::int64_t WATCHDOG_TIMEOUT_SECS = 15;

// POST /api/insert-coin/start, /done and /cancel; GET /api/status.
JsonAnswer start(CoinSlot& slot, Client& client);
JsonAnswer done(CoinSlot& slot, Client& client);
JsonAnswer cancel(CoinSlot& slot, Client& client);
JsonAnswer status(CoinSlot& slot, Client& client);

// One watchdog pass at now: ends every paying session not polled since now - 15 s.
void watchdog_pass(CoinSlot& slot, std::int64_t now);

// The watchdog's thread: a pass every WATCHDOG_TICK_SECS, the first one tick after the start,
// until destroyed.
class Watchdog {
 public:
  explicit Watchdog(CoinSlot& slot);

 private:
  std::jthread worker_;
};

// A portal that stopped with the slot powered left it on: role vendo switches it off once.
void power_slot_off_at_start();

void add_routes(web::App& app);

}  // namespace taluvex::portal::paying
