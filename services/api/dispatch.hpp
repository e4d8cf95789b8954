// One request of a board, answered: the login, the gate in front of everything else, the
// hotspot user and profile commands, and the fixed answers the firmware expects of a router.
#pragma once

#include "api/login.hpp"
#include "api/wire.hpp"

namespace taluvex::api {

inline constexpr const char* ROUTER_BOARD_NAME = "Taluvex SBC";

// The whole reply; it may change state. Store errors of the handlers pass to the caller.
Reply dispatch(ConnState& state, const Request& request);

}  // namespace taluvex::api
