// The caps on open connections, per client address, in all and at the door, a client's address
// as they count it, and the devices known to be the operator's.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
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

std::string peer_text(const Peer& peer) {
  std::array<char, INET6_ADDRSTRLEN> buffer{};
  const bool mapped = std::all_of(peer.bytes.begin(), peer.bytes.begin() + 10,
                                  [](unsigned char b) { return b == 0; }) &&
                      peer.bytes[10] == 0xff && peer.bytes[11] == 0xff;
  const int family = mapped ? AF_INET : AF_INET6;
  const unsigned char* bytes = mapped ? peer.bytes.data() + 12 : peer.bytes.data();
  return inet_ntop(family, bytes, buffer.data(), buffer.size()) != nullptr ? buffer.data() : "";
}

// A taken place counts from here on, before the engine has set the connection up. The record kept
// beside it lets claim, cancel or expire settle that place exactly once.
Admission::Outcome Admission::reserve(const Endpoint& end, Clock::time_point now, Place place) {
  const std::lock_guard lock(mutex_);
  const Outcome outcome = take(end.peer, place);
  if (outcome == Outcome::taken) reserved_.push_back({end, place, now});
  return outcome;
}

// Turns a reservation into a held place: the record goes, the count stays until release.
Place Admission::claim(const Endpoint& end) {
  const std::lock_guard lock(mutex_);
  const auto it = std::find_if(reserved_.begin(), reserved_.end(),
                               [&](const Reservation& r) { return r.end == end; });
  // The reservation may have lapsed and its place been given back. The connection exists all the
  // same, so it is counted without a check, which can carry open_ past total_; hence take compares
  // with >=.
  if (it == reserved_.end()) {
    count(end.peer, Place::capped);
    return Place::capped;
  }
  const Place place = it->place;
  reserved_.erase(it);
  return place;
}

void Admission::cancel(const Endpoint& end) {
  const std::lock_guard lock(mutex_);
  const auto it = std::find_if(reserved_.begin(), reserved_.end(),
                               [&](const Reservation& r) { return r.end == end; });
  // Nothing to undo once the record is gone: giving the place back again would drive the counters
  // below what is held.
  if (it == reserved_.end()) return;
  give_back(it->end.peer, it->place);
  reserved_.erase(it);
}

// The place must be the one the connection was counted under, or the wrong total goes down.
void Admission::release(const std::optional<Peer>& peer, Place place) {
  const std::lock_guard lock(mutex_);
  give_back(peer, place);
}

void Admission::expire(Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  std::erase_if(reserved_, [&](const Reservation& r) {
    if (now - r.at < RESERVATION_MAX) return false;
    give_back(r.end.peer, r.place);
    return true;
  });
}

// Called with mutex_ held; a refusal changes no count. The address is checked first, so a client
// at its own cap gets address_full even when all places are held, and hand_over displaces nobody
// for it.
Admission::Outcome Admission::take(const std::optional<Peer>& peer, Place place) {
  // No cap per address at 0, as the engine's own setting had it.
  const bool per_address = peer && per_address_ != 0;
  if (per_address) {
    const auto it = counts_.find(*peer);
    if (it != counts_.end() && it->second >= per_address_) return Outcome::address_full;
  }
  if (place == Place::capped ? open_ >= total_ : at_door_ >= door_) return Outcome::full;
  count(peer, place);
  return Outcome::taken;
}

void Admission::count(const std::optional<Peer>& peer, Place place) {
  if (peer && per_address_ != 0) ++counts_[*peer];
  ++(place == Place::capped ? open_ : at_door_);
}

void Admission::give_back(const std::optional<Peer>& peer, Place place) {
  --(place == Place::capped ? open_ : at_door_);
  if (!peer || per_address_ == 0) return;
  const auto it = counts_.find(*peer);
  // An address leaves the map with its last connection, so the map grows only with the peers now
  // counted.
  if (it != counts_.end() && --it->second == 0) counts_.erase(it);
}

void KnownDevices::trusted(const Peer& peer, const DeviceOf& device_of) {
  if (!device_of) return;
  // Looked up afresh at every trusted request: the address may have passed to another device
  // that is trusted too.
  std::optional<std::string> device = device_of(peer_text(peer));
  const std::lock_guard lock(mutex_);
  std::erase_if(known_, [&](const Known& k) { return k.peer == peer; });
  if (!device) return;
  // Newest at the front, so the entry dropped beyond MAX is the address whose last trusted request
  // is oldest.
  known_.insert(known_.begin(), {peer, std::move(*device)});
  if (known_.size() > MAX) known_.pop_back();
}

bool KnownDevices::contains(const Peer& peer, const DeviceOf& device_of) {
  std::string device;
  {
    const std::lock_guard lock(mutex_);
    const auto it =
        std::find_if(known_.begin(), known_.end(), [&](const Known& k) { return k.peer == peer; });
    if (it == known_.end()) return false;
    // Copied out so that the lookup below runs without the lock.
    device = it->device;
  }
  // Only for a known address: a flood from others costs no lookup.
  return device_of(peer_text(peer)) == device;
}

}  // namespace taluvex::web::internal
