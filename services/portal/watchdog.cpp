#include "portal/watchdog.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/access/coin_link.hpp"
#include "common/base/clock.hpp"
#include "common/base/text.hpp"
#include "common/config/settings_store.hpp"
#include "portal/abuse_use.hpp"
#include "portal/extend.hpp"
#include "portal/paying.hpp"
#include "portal/portal.hpp"
#include "portal/rates.hpp"
#include "portal/stored_sessions.hpp"
#include "portal/vend.hpp"

namespace taluvex::portal::watchdog {

namespace {

constexpr std::int64_t NS_PER_SEC = 1'000'000'000;

// The count the ended sessions are settled on: none while it cannot be read or the coin
// daemon still holds coins that are not rows (the sessions then wait for the next pass).
std::optional<std::int64_t> try_settled_count() {
  try {
    return settled_coin_count();
  } catch (const std::exception& e) {
    logger()->warn("coin count for the ended sessions not ready: {}", e.what());
    return std::nullopt;
  }
}

// A coin daemon that restarted under an open session starts with the slot off.
void keep_slot_powered(CoinSlot& slot) {
  if (slot.wanting_power<PayingSession>().empty() && slot.wanting_power<ExtendSession>().empty()) {
    return;
  }
  try {
    if (coin_link::status().slot_on) return;
  } catch (const coin_link::CoinIpcError& e) {
    logger()->warn("coin IPC unavailable for the open session's slot: {}", e.what());
    return;
  }
  paying::power_again<PayingSession>(slot);
  paying::power_again<ExtendSession>(slot);
}

// The claimed sessions of one kind, each opened again unless its end finishes.
template <typename Session>
struct Claims {
  Claims(CoinSlot& slot, std::vector<std::pair<std::string, Session>> taken)
      : sessions(std::move(taken)) {
    for (const auto& [ip, session] : sessions) claimed.emplace_back(slot, ip);
  }
  std::vector<std::string> addresses() const {
    std::vector<std::string> out;
    out.reserve(sessions.size());
    for (const auto& [ip, session] : sessions) out.push_back(ip);
    return out;
  }
  std::vector<std::pair<std::string, Session>> sessions;
  std::deque<Claimed<Session>> claimed;
};

// A session without coins ends as one empty attempt of its device.
template <typename Session>
void end_empty(const std::string& ip, const Session& session, Claimed<Session>& claimed) {
  stored_sessions::forget(Session::KIND, ip);
  claimed.finish();
  Client client(ip, session.mac);
  abuse_record_empty(client);
}

// Coins nothing can be sold for: the session ends and the line names them for the operator.
template <typename Session>
void end_forfeit(const std::string& ip, const Session& session, Claimed<Session>& claimed,
                 std::int64_t coins, const std::string& reason) {
  stored_sessions::forget(Session::KIND, ip);
  claimed.finish();
  paying::log_forfeit(ip, session, coins, reason);
}

void settle(const std::string& ip, const PayingSession& session, std::int64_t total,
            std::int64_t now, Claimed<PayingSession>& claimed, const char* how) {
  const std::int64_t coins = total - session.baseline_event_count;
  if (coins <= 0) return end_empty(ip, session, claimed);
  const std::vector<VendVoucher> vouchers = sell_session_coins(
      coins, {ip, session.mac}, PayingSession::KIND, now, [&] { claimed.finish(); });
  if (vouchers.empty()) {
    end_forfeit(ip, session, claimed, coins, "the coins buy no rate");
  } else {
    std::vector<std::string> codes;
    codes.reserve(vouchers.size());
    for (const VendVoucher& v : vouchers) codes.push_back(v.code);
    logger()->warn("paying session of {} {} with {} coins: voucher {} created", ip, how, coins,
                   text::join(codes, ", "));
  }
  Client client(ip, session.mac);
  abuse_reset(client);
}

void settle(const std::string& ip, const ExtendSession& session, std::int64_t total,
            std::int64_t now, Claimed<ExtendSession>& claimed, const char* how) {
  const std::int64_t coins = total - session.baseline_event_count;
  if (coins <= 0) return end_empty(ip, session, claimed);
  const std::vector<voucher::Rate> rates = load_rates();
  if (rates.empty()) {
    end_forfeit(ip, session, claimed, coins, "no rates configured");
  } else {
    const extend::Credit c =
        extend::credit({ip, session.mac}, session, coins, rates, now, [&] { claimed.finish(); });
    if (!c.settled) {
      end_forfeit(ip, session, claimed, coins, c.answer.body.value("error", ""));
    } else {
      logger()->warn("extend session of {} {} with {} coins: voucher {} {}", ip, how, coins,
                     c.answer.body["voucher"].value("code", ""),
                     c.answer.status == 200 ? "extended" : "created");
    }
  }
  Client client(ip, session.mac);
  abuse_reset(client);
}

// Each claimed session settled from the one count (none: it could not be read); one that
// cannot be settled now is open again, for the next pass.
template <typename Session>
void settle_all(Claims<Session>& claims, std::optional<std::int64_t> total, std::int64_t now,
                const char* how) {
  for (std::size_t i = 0; i < claims.sessions.size(); ++i) {
    const auto& [ip, session] = claims.sessions[i];
    try {
      if (!total) throw std::runtime_error("the coin count could not be read");
      settle(ip, session, *total, now, claims.claimed[i], how);
    } catch (const std::exception& e) {
      logger()->error("{} session of {} kept for the next pass: {}", Session::KIND, ip, e.what());
    }
  }
}

// The pruned sessions of one kind, by why: their page stopped polling, or no coin came.
template <typename Session>
void log_pruned(const Claims<Session>& claims, std::int64_t poll_cutoff_ns, std::int64_t time_out) {
  std::vector<std::string> unpolled;
  std::vector<std::string> idle;
  for (const auto& [ip, session] : claims.sessions) {
    (session.use.polled_ns < poll_cutoff_ns ? unpolled : idle).push_back(ip);
  }
  if (!unpolled.empty()) {
    logger()->warn(
        "stuck {} session(s) pruned by watchdog after {}s no-poll: {} \u2014 powering slot off",
        Session::KIND, TIMEOUT_SECS, text::join(unpolled, ", "));
  }
  if (!idle.empty()) {
    logger()->warn("{} session(s) ended by watchdog after {}s without a coin: {} \u2014 powering "
                   "slot off",
                   Session::KIND, time_out, text::join(idle, ", "));
  }
}

}  // namespace

std::int64_t slot_time_out_secs() {
  return settings_store::integer("portal_coin_countdown_secs") + TIMEOUT_SECS;
}

void pass(CoinSlot& slot, std::int64_t now) {
  try {
    if (slot.held_for_stored()) settle_stored(slot, now);
    try {
      const std::int64_t seen = coin_event_count();
      paying::note_coins<PayingSession>(slot, seen);
      paying::note_coins<ExtendSession>(slot, seen);
    } catch (const std::exception&) {
      // Activity is seen at the next pass that can read the count.
    }
    // Durations on the monotonic clock: a step of the wall clock neither stretches nor cuts them.
    const std::int64_t mono = clock::monotonic_ns();
    const std::int64_t poll_cutoff = mono - TIMEOUT_SECS * NS_PER_SEC;
    const std::int64_t time_out = slot_time_out_secs();
    const std::int64_t idle_cutoff = mono - time_out * NS_PER_SEC;
    Claims<PayingSession> paying(slot, slot.claim_stuck<PayingSession>(poll_cutoff, idle_cutoff));
    Claims<ExtendSession> extending(slot,
                                    slot.claim_stuck<ExtendSession>(poll_cutoff, idle_cutoff));
    if (paying.sessions.empty() && extending.sessions.empty()) return keep_slot_powered(slot);
    log_pruned(paying, poll_cutoff, time_out);
    log_pruned(extending, poll_cutoff, time_out);
    try {
      coin_link::slot_off();
    } catch (const coin_link::CoinIpcError& e) {
      logger()->warn("watchdog slot_off failed: {}", e.what());
    }
    // Counted once the slot is off and the coin daemon has stored what it took, so that every
    // coin the session took is in.
    const std::optional<std::int64_t> total = try_settled_count();
    settle_all(paying, total, now, "pruned");
    settle_all(extending, total, now, "pruned");
  } catch (const std::exception& e) {
    logger()->error("watchdog iteration failed: {}", e.what());
  }
}

void settle_stored(CoinSlot& slot, std::int64_t now) {
  std::vector<stored_sessions::Stored> rows;
  try {
    rows = stored_sessions::read_all();
  } catch (const std::exception& e) {
    if (!slot.held_for_stored()) {
      logger()->error(
          "stored coin sessions could not be read ({}): the coin slot is held until they can be",
          e.what());
    }
    slot.hold_for_stored(true);
    return;
  }
  for (const stored_sessions::Stored& row : rows) {
    const SlotUse use{row.started_at, row.baseline_event_count, false};
    if (row.kind == PayingSession::KIND) {
      slot.restore(row.client_ip,
                   PayingSession{row.started_at, 0, row.baseline_event_count, row.mac, use});
    } else if (row.kind == ExtendSession::KIND) {
      slot.restore(row.client_ip, ExtendSession{row.voucher_code, row.started_at,
                                                row.baseline_event_count, row.mac, 0, use});
    }
  }
  // Still held, nobody has started since the rows were read: every open session is one.
  Claims<PayingSession> paying(slot, slot.claim_stuck<PayingSession>(INT64_MAX, INT64_MAX));
  Claims<ExtendSession> extending(slot, slot.claim_stuck<ExtendSession>(INT64_MAX, INT64_MAX));
  slot.hold_for_stored(false);
  if (paying.sessions.empty() && extending.sessions.empty()) return;
  std::vector<std::string> addresses = paying.addresses();
  for (const std::string& ip : extending.addresses()) addresses.push_back(ip);
  logger()->warn("coin session(s) left open by the last run: {} \u2014 settling them",
                 text::join(addresses, ", "));
  const std::optional<std::int64_t> total = try_settled_count();
  settle_all(paying, total, now, "settled at start");
  settle_all(extending, total, now, "settled at start");
}

Watchdog::Watchdog(CoinSlot& slot)
    : worker_([&slot](const std::stop_token& stop) {
        std::mutex mutex;
        std::condition_variable_any tick;
        std::unique_lock lock(mutex);
        while (!tick.wait_for(lock, stop, std::chrono::seconds(TICK_SECS), [] { return false; }) &&
               !stop.stop_requested()) {
          pass(slot, clock::now_unix());
        }
      }) {}

}  // namespace taluvex::portal::watchdog
