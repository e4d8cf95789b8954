// Adding time with coins to the voucher a device is online with: Start makes the caller the
// slot's extend holder (its newest active voucher and the coin count as the baseline), the
// status page's session polls keep it alive and show what the coins would add, and Done
// credits the voucher or Cancel forfeits the coins. Coins are never lost to a refusal after
// the count: a voucher that is gone or no longer active gets them as a new voucher, and a
// refusal that sells nothing leaves the session open with its coins. A session whose page
// stopped polling is ended by the paying watchdog's pass, which settles it as Done would.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "portal/answer.hpp"
#include "portal/coin_slot.hpp"
#include "portal/identity.hpp"
#include "portal/web.hpp"

namespace taluvex::portal::extend {

// POST /api/extend/start, /done and /cancel.
JsonAnswer start(CoinSlot& slot, Client& client);
JsonAnswer done(CoinSlot& slot, Client& client);
JsonAnswer cancel(CoinSlot& slot, Client& client);

// A pruned session's coins, from the watchdog pass's one count (none: it could not be read):
// credited as Done would credit them, an empty attempt without coins, else the forfeit line.
void settle_stuck(const std::string& ip, const ExtendSession& session,
                  std::optional<std::int64_t> total, std::int64_t now);

void add_routes(web::App& app);

}  // namespace taluvex::portal::extend
