/*
 * Judges and tracks connections under one mutex. admit counts by walking held_ and adds a pending
 * entry; logged_in and release take the Place it returned. Releasing the last place wakes
 * wait_empty.
 */
#include "api/slots.hpp"

#include <algorithm>

namespace taluvex::api {

Slots::Decision Slots::admit(const std::string& peer) {
  std::lock_guard lock(mutex_);
  Decision d;
  d.open = held_.size();
  for (const auto& [place, held] : held_) {
    if (held.peer == peer) ++d.from_peer;
    if (held.pending) ++d.pending;
  }
  // The first limit reached gives the verdict: a ninth connection from one address is peer_full
  // even when all 512 places are taken.
  if (d.from_peer >= MAX_PER_PEER) {
    d.verdict = Verdict::peer_full;
  } else if (d.open >= MAX) {
    d.verdict = Verdict::all_full;
  } else if (d.pending >= MAX_PENDING && !known_.contains(peer)) {
    d.verdict = Verdict::pending_full;
  } else {
    d.place = ++next_place_;
    held_.emplace(d.place, Held{peer});
  }
  return d;
}

void Slots::logged_in(Place place) {
  std::lock_guard lock(mutex_);
  const auto it = held_.find(place);
  if (it == held_.end()) return;
  it->second.pending = false;
  remember(it->second.peer);
}

void Slots::remember(const std::string& peer) {
  known_[peer] = ++logins_;
  if (known_.size() <= KNOWN_PEERS) return;
  // The entry just written has the highest login number, so the scan for the lowest cannot evict
  // it.
  known_.erase(std::min_element(known_.begin(), known_.end(),
                                [](const auto& a, const auto& b) { return a.second < b.second; }));
}

void Slots::release(Place place) {
  std::lock_guard lock(mutex_);
  if (held_.erase(place) != 0 && held_.empty()) all_released_.notify_all();
}

bool Slots::wait_empty(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return all_released_.wait_for(lock, limit, [this] { return held_.empty(); });
}

}  // namespace taluvex::api
