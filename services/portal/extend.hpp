// Adding time with coins to the voucher a device is online with: Start makes the caller the
// slot's extend holder (its newest active voucher and the coin count as the baseline), the
// status page's session polls keep it alive while it is paying and show what the coins would
// add, and Done credits the voucher or Cancel forfeits the coins. Coins are never lost to a
// refusal after the count: a voucher that is gone or no longer active gets them as a new
// voucher, coins past one combination's worth make a voucher of their own, and a refusal that
// sells nothing leaves the session open with its coins. A session whose page stopped polling
// is ended by the watchdog, which settles it as Done would.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "common/access/voucher.hpp"
#include "common/web/app.hpp"
#include "portal/coin_slot.hpp"
#include "portal/identity.hpp"
#include "portal/portal.hpp"
#include "portal/vend.hpp"

namespace taluvex::portal::extend {

// POST /api/extend/start, /done and /cancel.
JsonAnswer start(CoinSlot& slot, Client& client);
JsonAnswer done(CoinSlot& slot, Client& client);
JsonAnswer cancel(CoinSlot& slot, Client& client);

// What an end did with the coins (> 0): settled once they are committed to a voucher, the one
// extended or new ones, together with the removal of the session's stored row; `settled` runs
// right after that commit. Not settled: the coins buy nothing (the session keeps them).
struct Credit {
  JsonAnswer answer;
  bool settled = false;
};
// Throws, with nothing written, on a database failure before the commit.
Credit credit(const Buyer& buyer, const ExtendSession& session, std::int64_t coins,
              std::span<const voucher::Rate> rates, std::int64_t now,
              const std::function<void()>& settled);

void add_routes(web::App& app);

}  // namespace taluvex::portal::extend
