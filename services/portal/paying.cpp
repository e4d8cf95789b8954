#include "portal/paying.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/access/coin_link.hpp"
#include "common/base/clock.hpp"
#include "common/base/text.hpp"
#include "common/base/version.hpp"
#include "common/config/settings_store.hpp"
#include "portal/abuse_use.hpp"
#include "portal/extend.hpp"
#include "portal/portal.hpp"
#include "portal/vend.hpp"

namespace taluvex::portal::paying {

namespace {

// A pruned session's coins, from the pass's one count: sold as Done would sell them, or
// forfeited with a line that lets the operator make them good.
void settle_stuck(const std::string& ip, const PayingSession& session,
                  std::optional<std::int64_t> total, std::int64_t now) {
  const std::optional<std::int64_t> stuck = stuck_coins("paying", ip, session, total);
  if (!stuck) return;
  const std::int64_t coins = *stuck;
  try {
    const std::optional<VendVoucher> v = vend_voucher(coins, ip, now);
    if (!v) {
      log_forfeit("paying", ip, session, coins, "the coins buy no rate");
      return;
    }
    logger()->warn("paying session of {} pruned with {} coins: voucher {} created", ip, coins,
                   v->code);
  } catch (const std::exception& e) {
    log_forfeit("paying", ip, session, coins, e.what());
  }
}

}  // namespace

template <typename Session>
std::optional<std::int64_t> stuck_coins(const char* kind, const std::string& ip,
                                        const Session& session, std::optional<std::int64_t> total) {
  Client client(ip, session.mac);
  if (!total) {
    abuse_record_empty(client);
    log_forfeit(kind, ip, session, std::nullopt, "the coin count could not be read");
    return std::nullopt;
  }
  const std::int64_t coins = *total - session.baseline_event_count;
  if (coins <= 0) {
    abuse_record_empty(client);
    return std::nullopt;
  }
  abuse_reset(client);
  return coins;
}

template std::optional<std::int64_t> stuck_coins<PayingSession>(const char*, const std::string&,
                                                                const PayingSession&,
                                                                std::optional<std::int64_t>);
template std::optional<std::int64_t> stuck_coins<ExtendSession>(const char*, const std::string&,
                                                                const ExtendSession&,
                                                                std::optional<std::int64_t>);

JsonAnswer slot_busy() {
  return {409, {{"ok", false}, {"error", "slot_busy"}, {"message", "Coinslot in use"}}};
}

JsonAnswer no_combo(std::int64_t coins) {
  return {400, {{"ok", false}, {"error", "no rate combo possible"}, {"coins", coins}}};
}

JsonAnswer start(CoinSlot& slot, Client& client) {
  if (std::optional<JsonAnswer> locked = abuse_lock_check(client)) return *locked;
  const std::string& ip = client.ip();
  const std::int64_t now = clock::now_unix();
  const CoinSlot::Reservation r = slot.reserve(ip, PayingSession{now, now, 0, client.mac()}, now);
  if (r.outcome == CoinSlot::Reservation::Outcome::busy) {
    logger()->info("insert-coin/start by {} blocked: slot held by {}", ip, r.holder);
    return slot_busy();
  }
  std::optional<Reserved<PayingSession>> reserved;
  std::int64_t baseline = r.baseline_event_count;
  if (r.outcome == CoinSlot::Reservation::Outcome::reserved) {
    reserved.emplace(slot, ip);
    try {
      baseline = coin_event_count();
    } catch (const std::exception& e) {
      logger()->error("db error: {}", e.what());
      return error_answer(500, "db unavailable");
    }
  }
  try {
    coin_link::slot_on();
  } catch (const coin_link::CoinIpcError& e) {
    logger()->error("coin IPC slot_on failed: {}", e.what());
    return error_answer(503, "coin daemon unreachable");
  }
  if (reserved) reserved->open(baseline, clock::now_unix());
  logger()->info("paying session START for {} (baseline={} events)", ip, baseline);
  return {200, {{"ok", true}, {"baseline", baseline}}};
}

JsonAnswer done(CoinSlot& slot, Client& client) {
  const std::string& ip = client.ip();
  const CoinSlot::Claim<PayingSession> claim = slot.claim<PayingSession>(ip);
  std::optional<Claimed<PayingSession>> claimed;
  if (claim.session) claimed.emplace(slot, ip);
  power_off_after(claim, "coin IPC slot_off failed on done: {}");
  if (!claim.session) return error_answer(400, "no paying session");
  try {
    const std::int64_t coins = coin_event_count() - claim.session->baseline_event_count;
    if (coins <= 0) {
      logger()->info("paying session END for {} with 0 coins \u2014 no voucher", ip);
      claimed->finish();
      abuse_record_empty(client);
      return error_answer(400, "no coins inserted");
    }
    abuse_reset(client);
    const std::optional<VendVoucher> v = vend_voucher(coins, ip, clock::now_unix());
    if (!v) {
      logger()->warn("paying session END for {} with {} coins but no combo possible", ip, coins);
      return no_combo(coins);
    }
    claimed->finish();
    return {200, {{"ok", true}, {"voucher", vend_answer(*v)}}};
  } catch (const std::exception& e) {
    logger()->error("voucher generation failed: {}", e.what());
    return error_answer(500, "internal error");
  }
}

template <typename Session>
JsonAnswer cancel_session(CoinSlot& slot, Client& client, const CancelTexts& texts) {
  const std::string& ip = client.ip();
  const CoinSlot::Claim<Session> claim = slot.claim<Session>(ip);
  std::optional<Claimed<Session>> claimed;
  if (claim.session) claimed.emplace(slot, ip);
  power_off_after(claim, texts.slot_off_warning);
  if (!claim.session) return {200, {{"ok", true}, {"note", texts.no_session_note}}};
  std::int64_t coins = 0;
  try {
    coins = coin_event_count() - claim.session->baseline_event_count;
  } catch (const std::exception& e) {
    if (texts.warn_unreadable_count) {
      logger()->warn("cancel: coin count read failed ({}); counting as empty", e.what());
    }
  }
  claimed->finish();
  if (coins <= 0) {
    abuse_record_empty(client);
  } else {
    abuse_reset(client);
  }
  logger()->info("{} session CANCELED for {} ({} coins forfeited)", texts.kind, ip,
                 std::max<std::int64_t>(coins, 0));
  return {200, {{"ok", true}}};
}

template JsonAnswer cancel_session<PayingSession>(CoinSlot&, Client&, const CancelTexts&);
template JsonAnswer cancel_session<ExtendSession>(CoinSlot&, Client&, const CancelTexts&);

JsonAnswer cancel(CoinSlot& slot, Client& client) {
  return cancel_session<PayingSession>(
      slot, client,
      {"paying", "coin IPC slot_off failed on cancel: {}", "no active session", true});
}

JsonAnswer status(CoinSlot& slot, Client& client) {
  bool slot_on = false;
  std::int64_t coins_total = 0;
  if (settings_store::is_vendo()) {
    try {
      const coin_link::CoinStatus daemon = coin_link::status();
      slot_on = daemon.slot_on;
      coins_total = daemon.accepted;
    } catch (const coin_link::CoinIpcError& e) {
      logger()->warn("coin IPC unavailable: {}", e.what());
    }
  }
  const std::optional<PayingSession> session = slot.poll(client.ip(), clock::now_unix());
  nlohmann::ordered_json started_at = nullptr;
  nlohmann::ordered_json preview = nullptr;
  std::int64_t coins = 0;
  if (session) {
    started_at = session->started_at;
    try {
      coins = std::max<std::int64_t>(coin_event_count() - session->baseline_event_count, 0);
      if (coins > 0) preview = combo_terms(price(coins));
    } catch (const std::exception& e) {
      logger()->warn("paying-session query failed: {}", e.what());
    }
  }
  return {200,
          {{"version", version::SBC_VERSION},
           {"slot_on", slot_on},
           {"coins_total", coins_total},
           {"paying_session_active", session.has_value()},
           {"paying_session_started_at", started_at},
           {"coins_in_session", coins},
           {"combo_preview", preview},
           {"coin_countdown_secs", settings_store::integer("portal_coin_countdown_secs")}}};
}

void watchdog_pass(CoinSlot& slot, std::int64_t now) {
  const std::int64_t cutoff = now - WATCHDOG_TIMEOUT_SECS;
  const std::vector<std::pair<std::string, PayingSession>> stuck = slot.claim_stuck(cutoff);
  const std::vector<std::pair<std::string, ExtendSession>> stuck_extend =
      slot.claim_stuck<ExtendSession>(cutoff);
  if (stuck.empty() && stuck_extend.empty()) return;
  // A pruned session ends whatever happens below.
  struct Prune {
    CoinSlot& slot;
    const std::vector<std::pair<std::string, PayingSession>>& stuck;
    const std::vector<std::pair<std::string, ExtendSession>>& stuck_extend;
    ~Prune() {
      for (const auto& [ip, session] : stuck) slot.remove<PayingSession>(ip);
      for (const auto& [ip, session] : stuck_extend) slot.remove<ExtendSession>(ip);
    }
  } prune{slot, stuck, stuck_extend};
  try {
    const auto warn = [](const char* kind, const auto& sessions) {
      if (sessions.empty()) return;
      std::vector<std::string> addresses;
      addresses.reserve(sessions.size());
      for (const auto& [ip, session] : sessions) addresses.push_back(ip);
      logger()->warn(
          "stuck {} session(s) pruned by watchdog after {}s no-poll: {} \u2014 powering slot off",
          kind, WATCHDOG_TIMEOUT_SECS, text::join(addresses, ", "));
    };
    warn("paying", stuck);
    warn("extend", stuck_extend);
    try {
      coin_link::slot_off();
    } catch (const coin_link::CoinIpcError& e) {
      logger()->warn("watchdog slot_off failed: {}", e.what());
    }
    std::optional<std::int64_t> total;
    try {
      total = coin_event_count();
    } catch (const std::exception&) {
    }
    for (const auto& [ip, session] : stuck) settle_stuck(ip, session, total, now);
    for (const auto& [ip, session] : stuck_extend) extend::settle_stuck(ip, session, total, now);
  } catch (const std::exception& e) {
    logger()->error("watchdog iteration failed: {}", e.what());
  }
}

Watchdog::Watchdog(CoinSlot& slot)
    : worker_([&slot](const std::stop_token& stop) {
        std::mutex mutex;
        std::condition_variable_any tick;
        std::unique_lock lock(mutex);
        while (!tick.wait_for(lock, stop, std::chrono::seconds(WATCHDOG_TICK_SECS), [] {
          return false;
        }) && !stop.stop_requested()) {
          watchdog_pass(slot, clock::now_unix());
        }
      }) {}

void power_slot_off_at_start() {
  if (!settings_store::is_vendo()) return;
  try {
    coin_link::slot_off();
  } catch (const coin_link::CoinIpcError& e) {
    logger()->warn("coin IPC slot_off at start-up failed: {}", e.what());
  }
}

web::Handler json_route(JsonAnswer (*action)(CoinSlot&, Client&)) {
  return [action](const httplib::Request& req, httplib::Response& res) {
    Client client = web::client_of(req);
    web::send(res, action(coin_slot(), client));
  };
}

void add_routes(web::App& app) {
  app.get("/api/status", json_route(status));
  app.post("/api/insert-coin/start", json_route(start));
  app.post("/api/insert-coin/done", json_route(done));
  app.post("/api/insert-coin/cancel", json_route(cancel));
}

}  // namespace taluvex::portal::paying
