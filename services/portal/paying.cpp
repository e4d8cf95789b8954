/*
 * Runs a coin purchase from its start, through polls, to its sale or cancellation, and holds the
 * steps that paying and extend sessions share. A session's coins are not counted one by one: they
 * are the box's running coin count minus the baseline taken when the session began. A start
 * reserves the slot, reads the baseline, stores the row, powers the slot and opens the session, in
 * that order. An end claims the session and powers the slot off before it reads the count.
 * Handlers share the CoinSlot, the stored rows and the coin daemon, so a state read before a
 * daemon call is checked again after it.
 */
#include "portal/paying.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/access/coin_link.hpp"
#include "common/base/clock.hpp"
#include "common/base/version.hpp"
#include "common/config/hardware.hpp"
#include "common/config/settings_store.hpp"
#include "portal/abuse_use.hpp"
#include "portal/http.hpp"
#include "portal/portal.hpp"
#include "portal/stored_sessions.hpp"
#include "portal/vend.hpp"

namespace taluvex::portal::paying {

namespace {

using Clock = std::chrono::steady_clock;

// Overloads picked by session type let the give_slot template build the same stored row for both
// kinds.
std::string voucher_code_of(const PayingSession&) { return ""; }
std::string voucher_code_of(const ExtendSession& session) { return session.voucher_code; }

// Each start's own words for a database it cannot use.
JsonAnswer db_refusal(const PayingSession&) { return error_answer(500, "db unavailable"); }
JsonAnswer db_refusal(const ExtendSession&) { return error_answer(500, "db error"); }

// The vouchers bought at the caller's address that nobody has connected yet, shown only to
// the device that bought them: an address is not an identity on its own.
nlohmann::ordered_json unused_vouchers(Client& client, std::int64_t now) {
  // Starts as an empty array, so every early return below gives the page a list and not null.
  nlohmann::ordered_json shown = nlohmann::ordered_json::array();
  // The address lookup runs first and the MAC is asked for only when it found something, so a
  // usual poll with nothing bought ends early.
  if (!client.has_address()) return shown;
  try {
    const std::vector<UnusedVoucher> bought = unused_vouchers_bought_at(client.ip(), now);
    if (bought.empty()) return shown;
    const std::optional<std::string>& mac = client.mac();
    if (!mac || mac->empty()) return shown;
    for (const UnusedVoucher& v : bought) {
      if (v.buyer_mac == *mac) shown.push_back(v.shown);
    }
  } catch (const std::exception& e) {
    // A failed lookup costs the page only this list; the rest of the status is still answered.
    logger()->warn("unused voucher lookup failed: {}", e.what());
  }
  return shown;
}

// The status pages of every device poll the coin daemon's status, and the daemon answers one
// connection at a time, so polls that arrive together would queue behind each other there and
// hold their workers while they wait. A poll takes the answer of a read that began after the
// poll arrived, under way or done, and starts one only when there is none: a burst of polls
// costs a round trip or two, and no poll gets a state older than itself.
class SharedCoinStatus {
 public:
  // Loops until the last read began no earlier than this poll arrived. Say a read began at 9 and
  // polls arrive at 10 and 11: both wait, find 9 too old, and one of them starts a read at 12. The
  // other waits for that one and takes it, since 12 is not before 11.
  coin_link::CoinStatus read(Clock::time_point arrived) {
    std::unique_lock lock(mutex_);
    while (!last_ || last_->began < arrived) {
      // At most one read runs at a time. After waking, the loop tests again, because the read just
      // finished may have begun before this poll arrived.
      if (running_) {
        changed_.wait(lock);
        continue;
      }
      // Set while the mutex is still held, so no second thread can start a read. The mutex is then
      // released for the round trip, which lets later polls reach the wait instead of blocking on
      // the lock.
      running_ = true;
      lock.unlock();
      // The start time is taken before the daemon is asked. Taken afterwards, it could pass off a
      // state older than a poll as fresh enough for it.
      Outcome outcome{Clock::now()};
      try {
        outcome.status = coin_link::status();
      } catch (...) {
        // A failure is kept as an outcome like any other. Waiting polls then share it, where
        // otherwise each would ask the failing daemon again in turn, and running_ is still cleared
        // below.
        outcome.error = std::current_exception();
      }
      lock.lock();
      running_ = false;
      last_ = std::move(outcome);
      changed_.notify_all();
    }
    // Each poll that accepts this outcome rethrows the same error to its own caller; the lock is
    // released as the exception leaves.
    if (last_->error) std::rethrow_exception(last_->error);
    return last_->status;
  }

 private:
  struct Outcome {
    Clock::time_point began;
    coin_link::CoinStatus status{};
    std::exception_ptr error{};
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  bool running_ = false;
  std::optional<Outcome> last_;
};

coin_link::CoinStatus shared_coin_status(Clock::time_point arrived) {
  // One instance for the whole process, which is what lets polls on different workers share a
  // read.
  static SharedCoinStatus shared;
  return shared.read(arrived);
}

}  // namespace

JsonAnswer slot_busy() {
  return {409, {{"ok", false}, {"error", "slot_busy"}, {"message", "Coinslot in use"}}};
}

JsonAnswer no_combo(std::int64_t coins) {
  return {400, {{"ok", false}, {"error", "no rate combo possible"}, {"coins", coins}}};
}

JsonAnswer coins_unstored(const char* kind, const std::string& ip, const CoinsUnstored& e) {
  logger()->warn("{} session of {} kept open, its slot off: {}", kind, ip, e.what());
  return error_answer(503, "coins not stored yet");
}

template <typename Session>
std::optional<JsonAnswer> give_slot(CoinSlot& slot, const std::string& ip,
                                    std::optional<Reserved<Session>>& reserved,
                                    const Session& session) {
  // Only a new start stores a row, and it does so before the slot gets power, so coins are not
  // taken for a session without a record. A store that fails returns with the slot untouched.
  if (reserved) {
    try {
      stored_sessions::store({Session::KIND, ip, session.mac, voucher_code_of(session),
                              session.baseline_event_count, session.started_at});
    } catch (const std::exception& e) {
      logger()->error("db error: {}", e.what());
      return db_refusal(session);
    }
  }
  // The refusal is held back and not returned at once: a new start has its row and the slot to
  // undo first, and a restart must still learn whether its session is open.
  std::optional<JsonAnswer> refusal;
  try {
    coin_link::slot_on();
  } catch (const coin_link::CoinIpcError& e) {
    logger()->error("coin IPC slot_on failed: {}", e.what());
    refusal = error_answer(503, "coin daemon unreachable");
  }
  if (reserved) {
    if (refusal) {
      // A request that timed out may still power the slot later, for a purchase that is not
      // there. The reservation still holds the slot, so nobody else's coins are cut off.
      try {
        coin_link::slot_off();
      } catch (const coin_link::CoinIpcError& e) {
        logger()->warn("coin IPC slot_off failed after a failed start: {}", e.what());
      }
      try {
        // With the row gone there is nothing left to settle, so the start ends here and open() is
        // not reached.
        stored_sessions::forget(Session::KIND, ip);
        return refusal;
      } catch (const std::exception& e) {
        // The row stays, so the session must too: the watchdog settles both together.
        logger()->error("{} session of {} kept open: its record could not be removed: {}",
                        Session::KIND, ip, e.what());
      }
    }
    // Reached in two cases: the slot was powered, and refusal is empty, or the power failed and
    // the row could not be removed. In the second the session opens although the caller gets the
    // 503.
    reserved->open(session, clock::now_unix());
    return refusal;
  }
  // A restart has no reservation, so its session may have ended during the daemon call. Still
  // open, the caller gets the result of the power request; ended, it gets that failure or else the
  // 409.
  if (still_open_after_power<Session>(slot, ip)) return refusal;
  return refusal ? refusal : error_answer(409, "session ended");
}

template <typename Session>
bool still_open_after_power(CoinSlot& slot, const std::string& ip) {
  // One call gives both answers, whether the session is open and whether another address holds the
  // slot, so the two belong to the same look at the slot.
  const CoinSlot::Holding holding = slot.holding<Session>(ip);
  if (holding.open) return true;
  if (!holding.other_holder) {
    try {
      coin_link::slot_off();
    } catch (const coin_link::CoinIpcError& e) {
      logger()->warn("coin IPC slot_off failed after an ended restart: {}", e.what());
    }
  }
  logger()->info("{} session of {} ended while its restart powered the slot", Session::KIND, ip);
  return false;
}

template <typename Session>
void power_again(CoinSlot& slot) {
  // An address in this list can lose its session before its turn comes, so each successful
  // power-on is followed by the check for a session still open. A failure skips only that address.
  for (const std::string& ip : slot.wanting_power<Session>()) {
    try {
      coin_link::slot_on();
    } catch (const coin_link::CoinIpcError& e) {
      logger()->warn("coin slot could not be powered again for the open {} session of {}: {}",
                     Session::KIND, ip, e.what());
      continue;
    }
    if (still_open_after_power<Session>(slot, ip)) {
      logger()->warn("coin slot found off with the {} session of {} open: powered again",
                     Session::KIND, ip);
    }
  }
}

// The template bodies are in this source file, so other files can link only against the kinds
// instantiated here. A further session kind needs its own lines.
template void power_again<PayingSession>(CoinSlot&);
template void power_again<ExtendSession>(CoinSlot&);

template std::optional<JsonAnswer> give_slot<PayingSession>(CoinSlot&, const std::string&,
                                                            std::optional<Reserved<PayingSession>>&,
                                                            const PayingSession&);
template std::optional<JsonAnswer> give_slot<ExtendSession>(CoinSlot&, const std::string&,
                                                            std::optional<Reserved<ExtendSession>>&,
                                                            const ExtendSession&);

template <typename Session>
void note_coins(CoinSlot& slot, std::int64_t total) {
  for (const std::string& ip : slot.note_coins<Session>(total)) {
    try {
      coin_link::slot_off();
    } catch (const coin_link::CoinIpcError& e) {
      logger()->warn("coin IPC slot_off failed at the coin limit: {}", e.what());
      // The session is marked capped only once the slot-off went through; a failed one leaves it
      // unmarked, so status does not take the cap as the reason for an unpowered slot.
      continue;
    }
    slot.mark_capped<Session>(ip);
    logger()->info("{} session of {} reached {} coins: slot powered off", Session::KIND, ip,
                   voucher::MAX_COINS_PER_TX);
  }
}

template void note_coins<PayingSession>(CoinSlot&, std::int64_t);
template void note_coins<ExtendSession>(CoinSlot&, std::int64_t);

JsonAnswer start(CoinSlot& slot, Client& client) {
  // Checked before the slot is touched, so a locked-out device cannot reserve it.
  if (std::optional<JsonAnswer> locked = abuse_lock_check(client)) return *locked;
  const std::string& ip = client.ip();
  const std::int64_t now = clock::now_unix();
  // The baseline is not known yet; it is filled in below, before the session is stored or opened.
  PayingSession session{now, now, 0, client.mac(), {}};
  const CoinSlot::Reservation r = slot.reserve(ip, session, now);
  if (r.outcome == CoinSlot::Reservation::Outcome::busy) {
    logger()->info("insert-coin/start by {} blocked: slot held by {}", ip, r.holder);
    return slot_busy();
  }
  std::optional<Reserved<PayingSession>> reserved;
  // A restart keeps the baseline of its open session, so coins already inserted still count. With
  // baseline 40 and a count of 43, a restart stays at 40 and Done finds 3 coins; a fresh baseline
  // would lose them.
  session.baseline_event_count = r.baseline_event_count;
  if (r.outcome == CoinSlot::Reservation::Outcome::reserved) {
    // Filled only for a new reservation; give_slot tells a new start from a restart by whether it
    // is present.
    reserved.emplace(slot, ip);
    try {
      session.baseline_event_count = settled_coin_count();
    } catch (const std::exception& e) {
      logger()->error("db error: {}", e.what());
      return error_answer(500, "db unavailable");
    }
  }
  if (std::optional<JsonAnswer> refused = give_slot(slot, ip, reserved, session)) return *refused;
  logger()->info("paying session START for {} (baseline={} events)", ip,
                 session.baseline_event_count);
  return {200, {{"ok", true}, {"baseline", session.baseline_event_count}}};
}

JsonAnswer done(CoinSlot& slot, Client& client) {
  const std::string& ip = client.ip();
  const CoinSlot::Claim<PayingSession> claim = slot.claim<PayingSession>(ip);
  std::optional<Claimed<PayingSession>> claimed;
  if (claim.session) claimed.emplace(slot, ip);
  // Comes before the count is read, so that the acceptor stops taking coins that the count would
  // miss. It also comes before the missing-session refusal, since a slot nobody holds should be
  // off too.
  power_off_after(claim, "coin IPC slot_off failed on done: {}");
  if (!claim.session) return error_answer(400, "no paying session");
  try {
    // Coins are the difference of two counts: baseline 40 and a settled count of 45 make 5.
    const std::int64_t coins = settled_coin_count() - claim.session->baseline_event_count;
    if (coins <= 0) {
      // The row goes first and the session after it. If the removal throws, finish() is skipped
      // and the caller gets the 500.
      stored_sessions::forget(PayingSession::KIND, ip);
      claimed->finish();
      logger()->info("paying session END for {} with 0 coins \u2014 no voucher", ip);
      abuse_record_empty(client);
      return error_answer(400, "no coins inserted");
    }
    // Inserted coins clear the device's count before the sale is tried, so a sum that buys nothing
    // is not held against it as an empty attempt.
    abuse_reset(client);
    // finish() is handed to the sale as a callback and not called here, so a sale that throws
    // before using it does not finish the session.
    const std::vector<VendVoucher> vouchers =
        sell_session_coins(coins, {ip, claim.session->mac}, PayingSession::KIND, clock::now_unix(),
                           [&] { claimed->finish(); });
    if (vouchers.empty()) {
      logger()->warn("paying session END for {} with {} coins but no combo possible", ip, coins);
      return no_combo(coins);
    }
    JsonAnswer answer{200, {{"ok", true}}};
    put_vouchers(answer.body, vouchers);
    return answer;
  } catch (const CoinsUnstored& e) {
    return coins_unstored(PayingSession::KIND, ip, e);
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
  // Cancelling when nothing is open succeeds with a note, unlike Done, which refuses; a repeated
  // Cancel therefore does not show as an error.
  if (!claim.session) return {200, {{"ok", true}, {"note", texts.no_session_note}}};
  // Stays 0 when the count cannot be read, which leads to the empty attempt below.
  std::int64_t coins = 0;
  try {
    coins = settled_coin_count() - claim.session->baseline_event_count;
  } catch (const std::exception& e) {
    if (texts.warn_unreadable_count) {
      logger()->warn("cancel: coin count read failed ({}); counting as empty", e.what());
    }
  }
  try {
    stored_sessions::forget(Session::KIND, ip);
  } catch (const std::exception& e) {
    // The session stays with its record; the watchdog settles both once its page is gone.
    logger()->error("{} cancel for {} failed: {}", Session::KIND, ip, e.what());
    return error_answer(500, "internal error");
  }
  // The abuse count changes only after the row is removed and the session finished, so a Cancel
  // that failed above is not counted.
  claimed->finish();
  if (coins <= 0) {
    abuse_record_empty(client);
  } else {
    abuse_reset(client);
  }
  logger()->info("{} session CANCELED for {} ({} coins forfeited)", Session::KIND, ip,
                 std::max<std::int64_t>(coins, 0));
  return {200, {{"ok", true}}};
}

template JsonAnswer cancel_session<PayingSession>(CoinSlot&, Client&, const CancelTexts&);
template JsonAnswer cancel_session<ExtendSession>(CoinSlot&, Client&, const CancelTexts&);

JsonAnswer cancel(CoinSlot& slot, Client& client) {
  return cancel_session<PayingSession>(
      slot, client, {"coin IPC slot_off failed on cancel: {}", "no active session", true});
}

JsonAnswer status(CoinSlot& slot, Client& client, Clock::time_point arrived) {
  // These defaults are what the page gets when the box is not a vendo or the daemon cannot be
  // reached; the poll is answered either way.
  bool slot_on = false;
  std::int64_t coins_total = 0;
  // Every device's status page polls this: its two settings come in one read.
  const std::vector<settings_store::Value> settings =
      settings_store::get_each({"device_role", "portal_coin_countdown_secs"});
  if (settings_store::device_role_of(settings[0]) == hardware::ROLE_VENDO) {
    try {
      const coin_link::CoinStatus daemon = shared_coin_status(arrived);
      slot_on = daemon.slot_on;
      coins_total = daemon.accepted;
    } catch (const coin_link::CoinIpcError& e) {
      logger()->warn("coin IPC unavailable: {}", e.what());
    }
  }
  const std::int64_t now = clock::now_unix();
  // A copy taken before the coins are noted. If note_coins caps the session and cuts the power
  // below, this answer still shows the earlier slot state, and a later poll shows the change.
  const std::optional<PayingSession> session = slot.poll(client.ip(), now);
  nlohmann::ordered_json started_at = nullptr;
  nlohmann::ordered_json preview = nullptr;
  nlohmann::ordered_json unused = nlohmann::ordered_json::array();
  std::int64_t coins = 0;
  if (session) {
    started_at = session->started_at;
    try {
      const std::int64_t count = shown_coin_count();
      note_coins<PayingSession>(slot, count);
      // Set before the preview is asked for, so a preview that throws still leaves the right
      // number of coins in the answer. A count below the baseline shows as 0.
      coins = std::max<std::int64_t>(count - session->baseline_event_count, 0);
      if (coins > 0) preview = preview_terms(coins, client.ip());
    } catch (const std::exception& e) {
      logger()->warn("paying-session query failed: {}", e.what());
    }
  } else {
    unused = unused_vouchers(client, now);
  }
  // slot_unpowered means an open session whose slot is off without the coin limit being the
  // reason. An unreachable daemon leaves slot_on false, so an uncapped session is reported
  // unpowered then as well.
  return {200,
          {{"version", version::SBC_VERSION},
           {"slot_on", slot_on},
           {"coins_total", coins_total},
           {"paying_session_active", session.has_value()},
           {"paying_session_started_at", started_at},
           {"coins_in_session", coins},
           {"combo_preview", preview},
           {"coin_countdown_secs", settings_store::as_integer(settings[1])},
           {"unused_vouchers", std::move(unused)},
           {"slot_unpowered", session && !session->use.capped && !slot_on}}};
}

void power_slot_off_at_start() {
  // Only a vendo asks its coin daemon here. A failure is a warning, so start-up goes on without
  // it.
  if (!settings_store::is_vendo()) return;
  try {
    coin_link::slot_off();
  } catch (const coin_link::CoinIpcError& e) {
    logger()->warn("coin IPC slot_off at start-up failed: {}", e.what());
  }
}

web::Handler json_route(JsonAnswer (*action)(CoinSlot&, Client&)) {
  return [action](web::Request& req) {
    Client client = http::client_of(req);
    return web::json(action(coin_slot(), client));
  };
}

void add_routes(web::App& app) {
  // Has its own handler because it also passes the time the request was received. A poll that
  // waited for a worker can thus share a read begun during that wait.
  app.get("/api/status", [](web::Request& req) {
    Client client = http::client_of(req);
    return web::json(status(coin_slot(), client, req.received_at));
  });
  app.post("/api/insert-coin/start", json_route(start));
  app.post("/api/insert-coin/done", json_route(done));
  app.post("/api/insert-coin/cancel", json_route(cancel));
}

}  // namespace taluvex::portal::paying
