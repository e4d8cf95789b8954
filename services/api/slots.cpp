#include "api/slots.hpp"

#include <algorithm>

namespace taluvex::api {

Slots::Decision Slots::admit(const std::string& peer) {
  std::lock_guard lock(mutex_);
  const auto it = open_per_peer_.find(peer);
  Decision d;
  d.from_peer = it == open_per_peer_.end() ? 0 : it->second;
  d.open = open_;
  d.pending = pending_;
  if (d.from_peer >= MAX_PER_PEER) {
    d.verdict = Verdict::peer_full;
  } else if (d.open >= MAX) {
    d.verdict = Verdict::all_full;
  } else if (d.pending >= MAX_PENDING && !known_.contains(peer)) {
    d.verdict = Verdict::pending_full;
  } else {
    ++open_per_peer_[peer];
    ++open_;
    ++pending_;
  }
  return d;
}

void Slots::logged_in(const std::string& peer) {
  std::lock_guard lock(mutex_);
  --pending_;
  remember(peer);
}

void Slots::remember(const std::string& peer) {
  known_[peer] = ++logins_;
  if (known_.size() <= KNOWN_PEERS) return;
  known_.erase(std::min_element(known_.begin(), known_.end(),
                                [](const auto& a, const auto& b) { return a.second < b.second; }));
}

void Slots::release(const std::string& peer, bool was_logged_in) {
  std::lock_guard lock(mutex_);
  const auto it = open_per_peer_.find(peer);
  if (--it->second == 0) open_per_peer_.erase(it);
  if (!was_logged_in) --pending_;
  if (--open_ == 0) all_released_.notify_all();
}

bool Slots::wait_empty(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return all_released_.wait_for(lock, limit, [this] { return open_ == 0; });
}

}  // namespace taluvex::api
