// Failed logins counted per client address, for the services whose passwords a device on the
// network could guess: an address that failed too often within the window is locked out until
// its failures age out, and a success clears its count.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace taluvex::login_throttle {

struct Limits {
  std::size_t max_failures = 0;  // failures within the window that lock an address
  std::chrono::seconds window{0};
  // Addresses held at once; a new one beyond it drops the one whose last failure is oldest.
  std::size_t max_addresses = 0;
};

// Shared by every request or connection of a service; guards itself.
class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LoginThrottle(const Limits& limits) : limits_(limits) {}

  bool locked(const std::string& peer, Clock::time_point now);
  // Counts a failure; true when it is the one that locks the address, so that a caller can
  // say so once per lock.
  bool failed(const std::string& peer, Clock::time_point now);
  // Takes back the failure counted at `at` (an attempt that turned out to be no guess); nothing
  // when it aged out or was dropped meanwhile.
  void withdraw(const std::string& peer, Clock::time_point at);
  void succeeded(const std::string& peer);
  // Addresses with failures still inside the window.
  std::size_t tracked(Clock::time_point now);

 private:
  void prune(Clock::time_point now);
  void drop_stalest();

  const Limits limits_;
  std::mutex mutex_;
  std::map<std::string, std::deque<Clock::time_point>> failures_;
};

}  // namespace taluvex::login_throttle
