// The back-off of the owner password's guesses: the customers on the LAN reach the admin's
// port, and every guess costs a 16 MiB scrypt derivation. Five failures from one address
// within fifteen minutes lock it until they age out; a success clears its count. The login
// form and the wizard's sign-in share the one count.
#pragma once

#include <chrono>
#include <string>

#include "common/base/login_throttle.hpp"

namespace taluvex::admin {

inline constexpr login_throttle::Limits LOGIN_LIMITS{5, std::chrono::minutes{15}, 4096};

// The process's one count.
login_throttle::LoginThrottle& login_backoff();

// One password attempt of a client, begun under the gate before the derivation. It counts as
// a failure from the start, so that attempts whose derivations run at once count as well; a
// success takes the count back.
class PasswordAttempt {
 public:
  explicit PasswordAttempt(std::string peer);
  // The address is locked: no derivation, no audit row, no log line.
  bool refused() const { return refused_; }
  void accepted();
  // Says once, with a WARNING, that this failure locked the address.
  void rejected();

 private:
  std::string peer_;
  bool refused_ = false;
  bool locks_ = false;
};

}  // namespace taluvex::admin
