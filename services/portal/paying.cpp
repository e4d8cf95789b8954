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
#include "portal/portal.hpp"
#include "portal/vend.hpp"

namespace taluvex::portal::paying {

namespace {

JsonAnswer failure(int status, const char* error) {
  return {status, {{"ok", false}, {"error", error}}};
}

// The caller held a session of the kind it ends, or nobody holds the slot: powering it off
// then cuts nobody else's coins off.
template <typename Session>
void power_off_after(const CoinSlot::Claim<Session>& claim, const char* warning) {
  if (!claim.session && !claim.slot_free) return;
  try {
    coin_link::slot_off();
  } catch (const coin_link::CoinIpcError& e) {
    logger()->warn(fmt::runtime(warning), e.what());
  }
}

nlohmann::ordered_json voucher_answer(const VendVoucher& v) {
  nlohmann::ordered_json answer{{"code", v.code}};
  answer.update(combo_terms(v.combo));
  answer["expires_at"] = v.expires_at;
  return answer;
}

void log_forfeit(const std::string& ip, const PayingSession& session,
                 std::optional<std::int64_t> coins, const std::string& reason) {
  logger()->error("coins forfeited: {} coins of the paying session of {} (mac {}, baseline {}): {}",
                  coins ? std::to_string(*coins) : "unknown", ip, session.mac.value_or("unknown"),
                  session.baseline_event_count, reason);
}

// A pruned session's coins, from the pass's one count: sold as Done would sell them, or
// forfeited with a line that lets the operator make them good.
void settle_stuck(const std::string& ip, const PayingSession& session,
                  std::optional<std::int64_t> total, std::int64_t now) {
  Client client(ip, session.mac);
  if (!total) {
    abuse_record_empty(client);
    log_forfeit(ip, session, std::nullopt, "the coin count could not be read");
    return;
  }
  const std::int64_t coins = *total - session.baseline_event_count;
  if (coins <= 0) {
    abuse_record_empty(client);
    return;
  }
  abuse_reset(client);
  try {
    const std::optional<VendVoucher> v = vend_voucher(coins, ip, now);
    if (!v) {
      log_forfeit(ip, session, coins, "the coins buy no rate");
      return;
    }
    logger()->warn("paying session of {} pruned with {} coins: voucher {} created", ip, coins,
                   v->code);
  } catch (const std::exception& e) {
    log_forfeit(ip, session, coins, e.what());
  }
}

web::Handler json_route(JsonAnswer (*action)(CoinSlot&, Client&)) {
  return [action](const httplib::Request& req, httplib::Response& res) {
    Client client = web::client_of(req);
    web::send(res, action(coin_slot(), client));
  };
}

}  // namespace

JsonAnswer start(CoinSlot& slot, Client& client) {
  if (std::optional<JsonAnswer> locked = abuse_lock_check(client)) return *locked;
  const std::string& ip = client.ip();
  const std::int64_t now = clock::now_unix();
  const CoinSlot::Reservation r = slot.reserve(ip, PayingSession{now, now, 0, client.mac()}, now);
  if (r.outcome == CoinSlot::Reservation::Outcome::busy) {
    logger()->info("insert-coin/start by {} blocked: slot held by {}", ip, r.holder);
    return {409, {{"ok", false}, {"error", "slot_busy"}, {"message", "Coinslot in use"}}};
  }
  std::optional<Reserved<PayingSession>> reserved;
  std::int64_t baseline = r.baseline_event_count;
  if (r.outcome == CoinSlot::Reservation::Outcome::reserved) {
    reserved.emplace(slot, ip);
    try {
      baseline = coin_event_count();
    } catch (const std::exception& e) {
      logger()->error("db error: {}", e.what());
      return failure(500, "db unavailable");
    }
  }
  try {
    coin_link::slot_on();
  } catch (const coin_link::CoinIpcError& e) {
    logger()->error("coin IPC slot_on failed: {}", e.what());
    return failure(503, "coin daemon unreachable");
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
  if (!claim.session) return failure(400, "no paying session");
  try {
    const std::int64_t coins = coin_event_count() - claim.session->baseline_event_count;
    if (coins <= 0) {
      logger()->info("paying session END for {} with 0 coins \u2014 no voucher", ip);
      claimed->finish();
      abuse_record_empty(client);
      return failure(400, "no coins inserted");
    }
    abuse_reset(client);
    const std::optional<VendVoucher> v = vend_voucher(coins, ip, clock::now_unix());
    if (!v) {
      logger()->warn("paying session END for {} with {} coins but no combo possible", ip, coins);
      return {400, {{"ok", false}, {"error", "no rate combo possible"}, {"coins", coins}}};
    }
    claimed->finish();
    return {200, {{"ok", true}, {"voucher", voucher_answer(*v)}}};
  } catch (const std::exception& e) {
    logger()->error("voucher generation failed: {}", e.what());
    return failure(500, "internal error");
  }
}

JsonAnswer cancel(CoinSlot& slot, Client& client) {
  const std::string& ip = client.ip();
  const CoinSlot::Claim<PayingSession> claim = slot.claim<PayingSession>(ip);
  std::optional<Claimed<PayingSession>> claimed;
  if (claim.session) claimed.emplace(slot, ip);
  power_off_after(claim, "coin IPC slot_off failed on cancel: {}");
  if (!claim.session) return {200, {{"ok", true}, {"note", "no active session"}}};
  std::int64_t coins = 0;
  try {
    coins = coin_event_count() - claim.session->baseline_event_count;
  } catch (const std::exception& e) {
    logger()->warn("cancel: coin count read failed ({}); counting as empty", e.what());
  }
  claimed->finish();
  if (coins <= 0) {
    abuse_record_empty(client);
  } else {
    abuse_reset(client);
  }
  logger()->info("paying session CANCELED for {} ({} coins forfeited)", ip,
                 std::max<std::int64_t>(coins, 0));
  return {200, {{"ok", true}}};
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
  const std::vector<std::pair<std::string, PayingSession>> stuck =
      slot.claim_stuck(now - WATCHDOG_TIMEOUT_SECS);
  if (stuck.empty()) return;
  // A pruned session ends whatever happens below.
  struct Prune {
    CoinSlot& slot;
    const std::vector<std::pair<std::string, PayingSession>>& stuck;
    ~Prune() {
      for (const auto& [ip, session] : stuck) slot.remove<PayingSession>(ip);
    }
  } prune{slot, stuck};
  try {
    std::vector<std::string> addresses;
    for (const auto& [ip, session] : stuck) addresses.push_back(ip);
    logger()->warn(
        "stuck paying session(s) pruned by watchdog after {}s no-poll: {} \u2014 powering slot "
        "off",
        WATCHDOG_TIMEOUT_SECS, text::join(addresses, ", "));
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
  } catch (const std::exception& e) {
    logger()->error("watchdog iteration failed: {}", e.what());
  }
}

Watchdog::Watchdog(CoinSlot& slot)
    : worker_([&slot](std::stop_token stop) {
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

void add_routes(web::App& app) {
  app.get("/api/status", json_route(status));
  app.post("/api/insert-coin/start", json_route(start));
  app.post("/api/insert-coin/done", json_route(done));
  app.post("/api/insert-coin/cancel", json_route(cancel));
}

}  // namespace taluvex::portal::paying
