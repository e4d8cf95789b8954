/*
 * Keeps a queue of failure times per peer, oldest first, and treats a peer as locked while enough
 * of them are younger than the window. failed() adds a time, withdraw() takes one back and
 * succeeded() drops the whole queue. The public methods take the mutex themselves; prune() and
 * drop_stalest() expect it to be held already.
 */
#include "common/base/login_throttle.hpp"

#include <algorithm>
#include <iterator>

namespace taluvex::login_throttle {

void LoginThrottle::prune(Clock::time_point now) {
  for (auto it = failures_.begin(); it != failures_.end();) {
    auto& times = it->second;
    while (!times.empty() && now - times.front() >= limits_.window) times.pop_front();
    it = times.empty() ? failures_.erase(it) : std::next(it);
  }
}

// No stored queue is empty, since prune() and withdraw() erase an entry they emptied, so back() is
// valid here.
void LoginThrottle::drop_stalest() {
  const auto stalest = std::min_element(failures_.begin(), failures_.end(),
                                        [](const auto& a, const auto& b) {
                                          return a.second.back() < b.second.back();
                                        });
  if (stalest != failures_.end()) failures_.erase(stalest);
}

bool LoginThrottle::locked(const std::string& peer, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  prune(now);
  const auto it = failures_.find(peer);
  return it != failures_.end() && it->second.size() >= limits_.max_failures;
}

bool LoginThrottle::failed(const std::string& peer, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  prune(now);
  if (!failures_.contains(peer) && failures_.size() >= limits_.max_addresses) drop_stalest();
  auto& times = failures_[peer];
  times.push_back(now);
  // Equality, not >=: with a limit of 3 the third failure returns true and the fourth false.
  return times.size() == limits_.max_failures;
}

void LoginThrottle::withdraw(const std::string& peer, Clock::time_point at) {
  std::lock_guard lock(mutex_);
  const auto it = failures_.find(peer);
  if (it == failures_.end()) return;
  auto& times = it->second;
  const auto counted = std::find(times.rbegin(), times.rend(), at);
  // A reverse iterator's base() lies one past its element, hence the next().
  if (counted != times.rend()) times.erase(std::next(counted).base());
  if (times.empty()) failures_.erase(it);
}

void LoginThrottle::succeeded(const std::string& peer) {
  std::lock_guard lock(mutex_);
  failures_.erase(peer);
}

std::size_t LoginThrottle::tracked(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  prune(now);
  return failures_.size();
}

}  // namespace taluvex::login_throttle
