// Buying a voucher at the box's own coin slot: Insert Coin opens a paying session, the page
// polls the live status (which keeps the session alive), and Done turns the coins into a
// pending voucher or Cancel forfeits them. A session whose page stopped polling is ended by
// the watchdog, which sells its coins as Done would. Every end feeds the abuse throttle: no
// coin is one empty attempt, coins clear the device's count.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "common/access/coin_link.hpp"
#include "portal/answer.hpp"
#include "portal/coin_slot.hpp"
#include "portal/identity.hpp"
#include "portal/portal.hpp"
#include "portal/web.hpp"

namespace taluvex::portal::paying {

inline constexpr std::int64_t WATCHDOG_TICK_SECS = 5;
inline constexpr std::int64_t WATCHDOG_TIMEOUT_SECS = 15;

// An end's slot-off: only when the caller held a session of the kind it ends, or nobody holds
// the slot, so that it cuts nobody else's coins off. A failure is the warning (one {}).
template <typename Session>
void power_off_after(const CoinSlot::Claim<Session>& claim, const char* warning) {
  if (!claim.session && !claim.slot_free) return;
  try {
    coin_link::slot_off();
  } catch (const coin_link::CoinIpcError& e) {
    logger()->warn(fmt::runtime(warning), e.what());
  }
}

// The record of coins a session's end could not sell: the count ("unknown" when it could not
// be read), the session's kind ("paying", "extend"), its holder and the reason.
template <typename Session>
void log_forfeit(const char* kind, const std::string& ip, const Session& session,
                 std::optional<std::int64_t> coins, const std::string& reason) {
  logger()->error("coins forfeited: {} coins of the {} session of {} (mac {}, baseline {}): {}",
                  coins ? std::to_string(*coins) : "unknown", kind, ip,
                  session.mac.value_or("unknown"), session.baseline_event_count, reason);
}

// The coins a pruned session leaves to settle, from the pass's one count, with the attempt
// fed to the abuse throttle: none when there is nothing to settle (no coin, or a count that
// could not be read, logged as forfeited).
template <typename Session>
std::optional<std::int64_t> stuck_coins(const char* kind, const std::string& ip,
                                        const Session& session, std::optional<std::int64_t> total);

// The refusals of a start while another session holds the slot, and of an end whose coins
// buy no combination (the session keeps them).
JsonAnswer slot_busy();
JsonAnswer no_combo(std::int64_t coins);

// A Cancel of either kind: the caller's session claimed, the slot off (see power_off_after),
// its coins forfeited with the CANCELED line; no coin, or a count that cannot be read, is an
// empty attempt.
struct CancelTexts {
  const char* kind;              // "paying", "extend"
  const char* slot_off_warning;  // one {}
  const char* no_session_note;
  bool warn_unreadable_count;
};
template <typename Session>
JsonAnswer cancel_session(CoinSlot& slot, Client& client, const CancelTexts& texts);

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

// A route whose action answers from the portal's slot and the request's client.
web::Handler json_route(JsonAnswer (*action)(CoinSlot&, Client&));

void add_routes(web::App& app);

}  // namespace taluvex::portal::paying
