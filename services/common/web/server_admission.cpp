// The caps on open connections, per client address and in all, and a client's address as
// they count it.
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "common/web/server_internal.hpp"

namespace taluvex::web::internal {

Endpoint endpoint_of(const sockaddr* address) {
  Endpoint end;
  if (address == nullptr) return end;
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    Peer& peer = end.peer.emplace();
    peer.bytes[10] = 0xff;
    peer.bytes[11] = 0xff;
    std::memcpy(peer.bytes.data() + 12, &in->sin_addr, 4);
    end.port = ntohs(in->sin_port);
  } else if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    std::memcpy(end.peer.emplace().bytes.data(), &in6->sin6_addr, 16);
    end.port = ntohs(in6->sin6_port);
  }
  return end;
}

Admission::Outcome Admission::reserve(const Endpoint& end, Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  const Outcome outcome = take(end.peer);
  if (outcome == Outcome::taken) reserved_.push_back({end, now});
  return outcome;
}

void Admission::claim(const Endpoint& end) {
  const std::lock_guard lock(mutex_);
  const auto it = std::find_if(reserved_.begin(), reserved_.end(),
                               [&](const Reservation& r) { return r.end == end; });
  if (it == reserved_.end()) {
    count(end.peer);
    return;
  }
  reserved_.erase(it);
}

void Admission::cancel(const Endpoint& end) {
  const std::lock_guard lock(mutex_);
  const auto it = std::find_if(reserved_.begin(), reserved_.end(),
                               [&](const Reservation& r) { return r.end == end; });
  if (it == reserved_.end()) return;
  give_back(it->end.peer);
  reserved_.erase(it);
}

void Admission::release(const std::optional<Peer>& peer) {
  const std::lock_guard lock(mutex_);
  give_back(peer);
}

void Admission::expire(Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  std::erase_if(reserved_, [&](const Reservation& r) {
    if (now - r.at < RESERVATION_MAX) return false;
    give_back(r.end.peer);
    return true;
  });
}

Admission::Outcome Admission::take(const std::optional<Peer>& peer) {
  // No cap per address at 0, as the engine's own setting had it.
  const bool per_address = peer && per_address_ != 0;
  if (per_address) {
    const auto it = counts_.find(*peer);
    if (it != counts_.end() && it->second >= per_address_) return Outcome::address_full;
  }
  if (open_ >= total_) return Outcome::full;
  count(peer);
  return Outcome::taken;
}

void Admission::count(const std::optional<Peer>& peer) {
  if (peer && per_address_ != 0) ++counts_[*peer];
  ++open_;
}

void Admission::give_back(const std::optional<Peer>& peer) {
  --open_;
  if (!peer || per_address_ == 0) return;
  const auto it = counts_.find(*peer);
  if (it != counts_.end() && --it->second == 0) counts_.erase(it);
}

}  // namespace taluvex::web::internal
