// The admin's one lock around changes of dnsmasq, the ruleset and NetworkManager: two
// requests that each rewrite and reload one of them must not interleave. Such a change is
// slow (commands, reloads), so it never runs under the gate: NetworkTurn lets the gate go
// before it waits for the lock, and lets the lock go before it takes the gate back, so that
// neither is ever waited for while the other is held.
#pragma once

#include <mutex>

#include "common/web/gate.hpp"

namespace taluvex::admin {

std::mutex& network_lock();

class NetworkTurn {
 public:
  explicit NetworkTurn(web::GateHold& gate) : open_(gate), lock_(network_lock()) {}
  NetworkTurn(const NetworkTurn&) = delete;
  NetworkTurn& operator=(const NetworkTurn&) = delete;

 private:
  // Declared in this order: the gate is let go first and taken back last.
  web::GateRelease open_;
  std::lock_guard<std::mutex> lock_;
};

}  // namespace taluvex::admin
