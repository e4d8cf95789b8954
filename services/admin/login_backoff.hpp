// The back-off of the owner password's guesses: the customers on the LAN reach the admin's
// port, and every guess costs a 16 MiB scrypt derivation. Five failures from one address
// within fifteen minutes lock it until they age out; a success clears its count. The login
// form and the wizard's sign-in share the one count.
#pragma once

#include <chrono>

#include "common/base/login_throttle.hpp"

namespace taluvex::admin {

inline constexpr login_throttle::Limits LOGIN_LIMITS{5, std::chrono::minutes{15}, 4096};

// The process's one count.
login_throttle::LoginThrottle& login_backoff();

}  // namespace taluvex::admin
