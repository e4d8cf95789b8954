/*
 * Keeps the two session tables and moves their entries through the stages, each public operation
 * taking the mutex once and handing back copies, never pointers into a table. A start goes through
 * reserve, then open or release; an end goes through claim or claim_stuck, then remove or unclaim.
 * Each step checks the stage it expects and does nothing when it finds another, so a late or
 * repeated call cannot disturb a session that has moved on. The private helpers expect the mutex
 * to be held already.
 */
#include "portal/coin_slot.hpp"

#include <algorithm>
#include <type_traits>

#include "common/access/voucher.hpp"
#include "common/base/clock.hpp"

namespace taluvex::portal {

namespace {

// The kind of session that is not this one, so that reserve can look for the caller in the
// opposite table.
template <typename Session>
using Other =
    std::conditional_t<std::is_same_v<Session, PayingSession>, ExtendSession, PayingSession>;

// A restart by the holder powers the slot again: it counts as activity, and the cap may
// switch the slot off once more.
template <typename Session>
void mark_restarted(Session& session, std::int64_t now) {
  // The baseline and coins_seen stay as they were, so coins inserted before the restart still
  // belong to the session.
  session.last_poll_at = now;
  session.use.polled_ns = clock::monotonic_ns();
  session.use.active_ns = session.use.polled_ns;
  session.use.capped = false;
}

template <typename Session>
void mark_started(Session& session, std::int64_t now) {
  session.started_at = now;
  session.last_poll_at = now;
  const std::int64_t mono = clock::monotonic_ns();
  // coins_seen starts at the baseline: with 40 rows already counted, only a total of 41 or more is
  // new activity. Starting from 0 would take the 40 old coins for a fresh one.
  session.use = {mono, mono, session.baseline_event_count, false};
}

}  // namespace

// These specialisations have to stand before entry(), the first code that uses table<Session>().
template <>
CoinSlot::Table<PayingSession>& CoinSlot::table<PayingSession>() {
  return paying_;
}

template <>
CoinSlot::Table<ExtendSession>& CoinSlot::table<ExtendSession>() {
  return extend_;
}

// The pointer leads into a vector, so it is good only under the mutex and until an entry is added
// to or erased from that table.
template <typename Session>
CoinSlot::Entry<Session>* CoinSlot::entry(const std::string& ip) {
  Table<Session>& t = table<Session>();
  const auto it = std::find_if(t.begin(), t.end(), [&](const auto& e) { return e.ip == ip; });
  return it == t.end() ? nullptr : &*it;
}

// Any stage counts as holding, even starting. While the stored sessions are unread, the slot is
// held against every address, the caller's own included. holder is written only when the answer is
// true.
bool CoinSlot::held_by_other(const std::string& ip, std::string& holder) const {
  if (held_for_stored_) {
    holder = "the sessions stored before a restart";
    return true;
  }
  const auto other = [&](const auto& t) {
    const auto it = std::find_if(t.begin(), t.end(), [&](const auto& e) { return e.ip != ip; });
    if (it == t.end()) return false;
    holder = it->ip;
    return true;
  };
  return other(paying_) || other(extend_);
}

template <typename Session>
CoinSlot::Reservation CoinSlot::reserve(const std::string& ip, const Session& fresh,
                                        std::int64_t now) {
  std::lock_guard lock(mutex_);
  Reservation r;
  if (held_by_other(ip, r.holder)) return r;
  // The same coins must not pay for a voucher and for an extension.
  if (entry<Other<Session>>(ip) != nullptr) {
    r.holder = ip;
    return r;
  }
  if (Entry<Session>* own = entry<Session>(ip)) {
    // A start or an end of the caller is still at work on this entry. Answering busy keeps a
    // second request from powering a slot that the end is about to switch off.
    if (own->stage != Stage::open) {
      r.holder = ip;
      return r;
    }
    mark_restarted(own->session, now);
    r.outcome = Reservation::Outcome::reopened;
    r.baseline_event_count = own->session.baseline_event_count;
    return r;
  }
  // The entry goes in before the mutex is released, so another address calling reserve next
  // already finds the slot held.
  table<Session>().push_back({ip, fresh, Stage::starting});
  r.outcome = Reservation::Outcome::reserved;
  return r;
}

template <typename Session>
void CoinSlot::open(const std::string& ip, const Session& started, std::int64_t now) {
  std::lock_guard lock(mutex_);
  if (Entry<Session>* e = entry<Session>(ip); e && e->stage == Stage::starting) {
    // The completed session replaces the one reserved, since the baseline was read in between; its
    // clocks are then set anew from that baseline.
    e->session = started;
    mark_started(e->session, now);
    e->stage = Stage::open;
  }
}

// Only a starting entry is erased, so a release that comes after open() leaves the session alone.
template <typename Session>
void CoinSlot::release(const std::string& ip) {
  std::lock_guard lock(mutex_);
  std::erase_if(table<Session>(),
                [&](const auto& e) { return e.ip == ip && e.stage == Stage::starting; });
}

template <typename Session>
CoinSlot::Claim<Session> CoinSlot::claim(const std::string& ip) {
  std::lock_guard lock(mutex_);
  Claim<Session> c;
  if (Entry<Session>* e = entry<Session>(ip); e && e->stage == Stage::open) {
    // The change of stage is what makes the claim exclusive: a second end finds ending, gets no
    // session, and also gets slot_free false because the entry is still in the table.
    e->stage = Stage::ending;
    c.session = e->session;
    return c;
  }
  c.slot_free = empty();
  return c;
}

template <typename Session>
void CoinSlot::unclaim(const std::string& ip) {
  std::lock_guard lock(mutex_);
  if (Entry<Session>* e = entry<Session>(ip); e && e->stage == Stage::ending) {
    e->stage = Stage::open;
    // Marked as capped so that wanting_power leaves it out. The holder's next reserve clears the
    // mark and has the slot powered again.
    e->session.use.capped = true;
  }
}

template <typename Session>
void CoinSlot::remove(const std::string& ip) {
  std::lock_guard lock(mutex_);
  std::erase_if(table<Session>(),
                [&](const auto& e) { return e.ip == ip && e.stage == Stage::ending; });
}

template <typename Session>
std::optional<Session> CoinSlot::find(const std::string& ip) {
  std::lock_guard lock(mutex_);
  const Entry<Session>* e = entry<Session>(ip);
  if (!e || e->stage == Stage::starting) return std::nullopt;
  return e->session;
}

// active_ns is left alone, so a page that keeps polling without a coin can still be claimed by
// claim_stuck on its activity cutoff.
template <typename Session>
std::optional<Session> CoinSlot::poll(const std::string& ip, std::int64_t now) {
  std::lock_guard lock(mutex_);
  Entry<Session>* e = entry<Session>(ip);
  if (!e || e->stage == Stage::starting) return std::nullopt;
  e->session.last_poll_at = now;
  e->session.use.polled_ns = clock::monotonic_ns();
  return e->session;
}

// total is the overall coin count, not the session's own: with a baseline of 40 and a total of 43,
// the session has 3 coins. A holder at the cap is returned again on each call until mark_capped is
// called for it.
template <typename Session>
std::vector<std::string> CoinSlot::note_coins(std::int64_t total) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> at_cap;
  for (Entry<Session>& e : table<Session>()) {
    if (e.stage != Stage::open) continue;
    SlotUse& use = e.session.use;
    if (total > use.coins_seen) {
      use.coins_seen = total;
      use.active_ns = clock::monotonic_ns();
    }
    if (!use.capped && total - e.session.baseline_event_count >= voucher::MAX_COINS_PER_TX) {
      at_cap.push_back(e.ip);
    }
  }
  return at_cap;
}

template <typename Session>
void CoinSlot::mark_capped(const std::string& ip) {
  std::lock_guard lock(mutex_);
  if (Entry<Session>* e = entry<Session>(ip)) e->session.use.capped = true;
}

template <typename Session>
CoinSlot::Holding CoinSlot::holding(const std::string& ip) {
  std::lock_guard lock(mutex_);
  Holding h;
  const Entry<Session>* e = entry<Session>(ip);
  h.open = e != nullptr && e->stage == Stage::open;
  std::string holder;
  // The name of the holder is dropped here. The answer is also true while the slot is held for the
  // stored sessions.
  h.other_holder = held_by_other(ip, holder);
  return h;
}

template <typename Session>
std::vector<std::string> CoinSlot::wanting_power() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> holders;
  for (const Entry<Session>& e : table<Session>()) {
    if (e.stage == Stage::open && !e.session.use.capped) holders.push_back(e.ip);
  }
  return holders;
}

// Both comparisons are strict, so a session exactly at a cutoff stays open. With the default
// activity cutoff of INT64_MIN, only the polls decide. The caller owes each returned session a
// remove or an unclaim, as it stays ending until then.
template <typename Session>
std::vector<std::pair<std::string, Session>> CoinSlot::claim_stuck(
    std::int64_t poll_cutoff_ns, std::int64_t activity_cutoff_ns) {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, Session>> stuck;
  for (Entry<Session>& e : table<Session>()) {
    if (e.stage != Stage::open) continue;
    if (e.session.use.polled_ns < poll_cutoff_ns || e.session.use.active_ns < activity_cutoff_ns) {
      e.stage = Stage::ending;
      stuck.emplace_back(e.ip, e.session);
    }
  }
  return stuck;
}

template <typename Session>
void CoinSlot::restore(const std::string& ip, const Session& stored) {
  std::lock_guard lock(mutex_);
  // A session already in the table wins over the stored copy. Other holders are not checked, so a
  // restore also works while hold_for_stored is on.
  if (entry<Session>(ip) != nullptr) return;
  table<Session>().push_back({ip, stored, Stage::open});
  SlotUse& use = table<Session>().back().session.use;
  // Monotonic readings from before a reboot cannot be compared with new ones, so both clocks start
  // again from now; baseline, coins_seen and capped stay as stored.
  use.polled_ns = clock::monotonic_ns();
  use.active_ns = use.polled_ns;
}

void CoinSlot::hold_for_stored(bool hold) {
  std::lock_guard lock(mutex_);
  held_for_stored_ = hold;
}

bool CoinSlot::held_for_stored() {
  std::lock_guard lock(mutex_);
  return held_for_stored_;
}

// The template bodies are in this source file, so other sources can link only to the
// instantiations listed here. A new member template or a new kind of session needs its own lines.
template CoinSlot::Reservation CoinSlot::reserve<PayingSession>(const std::string&, const PayingSession&,
                                                        std::int64_t);
template void CoinSlot::open<PayingSession>(const std::string&, const PayingSession&, std::int64_t);
template void CoinSlot::release<PayingSession>(const std::string&);
template CoinSlot::Claim<PayingSession> CoinSlot::claim<PayingSession>(const std::string&);
template void CoinSlot::unclaim<PayingSession>(const std::string&);
template void CoinSlot::remove<PayingSession>(const std::string&);
template std::optional<PayingSession> CoinSlot::find<PayingSession>(const std::string&);
template std::optional<PayingSession> CoinSlot::poll<PayingSession>(const std::string&, std::int64_t);
template std::vector<std::string> CoinSlot::note_coins<PayingSession>(std::int64_t);
template std::vector<std::string> CoinSlot::wanting_power<PayingSession>();
template void CoinSlot::mark_capped<PayingSession>(const std::string&);
template CoinSlot::Holding CoinSlot::holding<PayingSession>(const std::string&);
template std::vector<std::pair<std::string, PayingSession>> CoinSlot::claim_stuck<PayingSession>(std::int64_t,
                                                                           std::int64_t);
template void CoinSlot::restore<PayingSession>(const std::string&, const PayingSession&);

template CoinSlot::Reservation CoinSlot::reserve<ExtendSession>(const std::string&, const ExtendSession&,
                                                        std::int64_t);
template void CoinSlot::open<ExtendSession>(const std::string&, const ExtendSession&, std::int64_t);
template void CoinSlot::release<ExtendSession>(const std::string&);
template CoinSlot::Claim<ExtendSession> CoinSlot::claim<ExtendSession>(const std::string&);
template void CoinSlot::unclaim<ExtendSession>(const std::string&);
template void CoinSlot::remove<ExtendSession>(const std::string&);
template std::optional<ExtendSession> CoinSlot::find<ExtendSession>(const std::string&);
template std::optional<ExtendSession> CoinSlot::poll<ExtendSession>(const std::string&, std::int64_t);
template std::vector<std::string> CoinSlot::note_coins<ExtendSession>(std::int64_t);
template std::vector<std::string> CoinSlot::wanting_power<ExtendSession>();
template void CoinSlot::mark_capped<ExtendSession>(const std::string&);
template CoinSlot::Holding CoinSlot::holding<ExtendSession>(const std::string&);
template std::vector<std::pair<std::string, ExtendSession>> CoinSlot::claim_stuck<ExtendSession>(std::int64_t,
                                                                           std::int64_t);
template void CoinSlot::restore<ExtendSession>(const std::string&, const ExtendSession&);

// Built on the first call, which C++ makes safe across threads, and shared by every caller in the
// process.
CoinSlot& coin_slot() {
  static CoinSlot slot;
  return slot;
}

}  // namespace taluvex::portal
