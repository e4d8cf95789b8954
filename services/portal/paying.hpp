// Buying a voucher at the box's own coin slot: Insert Coin opens a paying session, the page
// polls the live status (which keeps the session alive), and Done turns the coins into
// pending vouchers or Cancel forfeits them. A session whose page stopped polling, or that
// took no coin for the slot's time-out, is ended by the watchdog (watchdog.hpp), which sells
// its coins as Done would. Every end feeds the abuse throttle: no coin is one empty attempt,
// coins clear the device's count. Also the steps both kinds of coin session share.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/access/coin_link.hpp"
#include "common/web/app.hpp"
#include "portal/coin_slot.hpp"
#include "portal/identity.hpp"
#include "portal/portal.hpp"

namespace taluvex::portal {
class CoinsUnstored;
}  // namespace taluvex::portal

namespace taluvex::portal::paying {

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
// be read), the session's kind, its holder and the reason.
template <typename Session>
void log_forfeit(const std::string& ip, const Session& session, std::optional<std::int64_t> coins,
                 const std::string& reason) {
  logger()->error("coins forfeited: {} coins of the {} session of {} (mac {}, baseline {}): {}",
                  coins ? std::to_string(*coins) : "unknown", Session::KIND, ip,
                  session.mac.value_or("unknown"), session.baseline_event_count, reason);
}

// The refusals of a start while another session holds the slot, and of an end whose coins
// buy no combination (the session keeps them).
JsonAnswer slot_busy();
JsonAnswer no_combo(std::int64_t coins);
// An end whose coins the coin daemon has not stored yet: the session stays open (its slot
// off), for a Done again or the watchdog.
JsonAnswer coins_unstored(const char* kind, const std::string& ip, const CoinsUnstored& e);

// The end of a start once the caller holds either a new reservation (`reserved`; `session` as
// it is to open, baseline included) or its open session (a restart): the session's row stored,
// the slot powered, the session open. A restart whose session ended meanwhile leaves the slot
// off unless another address holds it. None when the slot is given, else the refusal.
template <typename Session>
std::optional<JsonAnswer> give_slot(CoinSlot& slot, const std::string& ip,
                                    std::optional<Reserved<Session>>& reserved,
                                    const Session& session);

// After the slot was powered for ip's open session of that kind: whether it is still open; if
// it ended meanwhile (a Done, a Cancel or the watchdog), a slot on without a holder would take
// coins nobody is credited, so it is switched off again unless another address holds it.
template <typename Session>
bool still_open_after_power(CoinSlot& slot, const std::string& ip);

// The open sessions of that kind whose slot ought to be on, powered again (the coin daemon
// starts with the slot off, so a restart of it under an open purchase leaves it off).
template <typename Session>
void power_again(CoinSlot& slot);

// The coin count as a poll or the watchdog read it, noted as the open sessions' activity; a
// session that has reached MAX_COINS_PER_TX coins gets the slot switched off, so that the
// acceptor takes no more.
template <typename Session>
void note_coins(CoinSlot& slot, std::int64_t total);

// A Cancel of either kind: the caller's session claimed, the slot off (see power_off_after),
// its coins forfeited with the CANCELED line; no coin, or a count that cannot be read, is an
// empty attempt.
struct CancelTexts {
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
// The coin daemon's part of a status is read after `arrived` (when the poll came in).
JsonAnswer status(CoinSlot& slot, Client& client,
                  std::chrono::steady_clock::time_point arrived = std::chrono::steady_clock::now());

// A portal that stopped with the slot powered left it on: role vendo switches it off once.
void power_slot_off_at_start();

// A route whose action answers from the portal's slot and the request's client.
web::Handler json_route(JsonAnswer (*action)(CoinSlot&, Client&));

void add_routes(web::App& app);

}  // namespace taluvex::portal::paying
