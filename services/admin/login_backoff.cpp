#include "admin/login_backoff.hpp"

namespace taluvex::admin {

login_throttle::LoginThrottle& login_backoff() {
  static login_throttle::LoginThrottle instance{LOGIN_LIMITS};
  return instance;
}

}  // namespace taluvex::admin
