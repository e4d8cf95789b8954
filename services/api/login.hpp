// The board's login: one operator-set pair (rosapi_user, rosapi_pass) in the challenge form
// ("00" + lower-case hex MD5 of 00, the password and the challenge) or the plain form, and
// a back-off per peer address against guessing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "api/logger.hpp"
#include "api/wire.hpp"
#include "common/base/login_throttle.hpp"

namespace taluvex::api {

// Failed logins per peer address: ten failures within ten minutes lock the address out until
// they age out; a success clears its count. Shared by every connection of the server.
inline constexpr login_throttle::Limits LOGIN_LIMITS{
    10, std::chrono::minutes{10}, std::numeric_limits<std::size_t>::max()};

class LoginThrottle : public login_throttle::LoginThrottle {
 public:
  LoginThrottle() : login_throttle::LoginThrottle(LOGIN_LIMITS) {}
};

// One connection's record: the segment it is bound to, its login and its end.
struct ConnState {
  std::int64_t vlan = 0;
  bool authed = false;
  bool quit = false;  // the loop closes the connection once the reply is written
  std::optional<std::string> login_challenge;  // the 16 bytes last issued
  std::string peer;                            // the address the back-off counts against
  LoginThrottle* throttle = nullptr;           // none: no back-off
  PeerLines lines;                             // the lines the peer causes
  // The line of a login whose credentials were right, written once the peer passes for its
  // segment's board: a refused peer's line is its refusal.
  std::string login_line;
  bool answer_late = false;  // set by a failed login: the loop holds the reply back a second
  std::optional<std::string> mac;  // the peer's, from the neighbour table at its login
  std::optional<std::int64_t> board_checked_at;  // unix time of the board's last sighting
};

inline constexpr std::chrono::seconds FAILED_LOGIN_DELAY{1};

// A password every customer may know: the one the box ships with, or none. While rosapi_pass
// is one, logins are taken only on the boards' segments, never on the primary LAN.
bool well_known_password(const std::string& password);

// The expected challenge response for a password and a challenge.
std::string challenge_response(const std::string& password, const std::string& challenge);

Reply do_login(ConnState& state, const Attrs& attrs);

}  // namespace taluvex::api
