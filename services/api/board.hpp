// A segment's board as the router API knows it. Every customer may know the router-API
// password (the one the box ships with cannot change under the boards' firmware), so on a
// segment a login is taken only from the device recorded as its board, by address and MAC,
// and a logged-in connection stays served only while its peer still is that board. VLAN 10,
// the box's own LAN, keeps no board record: its logins are guarded by a password of the
// operator's own instead (login.hpp).
#pragma once

#include <cstdint>
#include <optional>

#include "api/login.hpp"

namespace taluvex::api {

// A board's requests move its sighting on at most this often: the sightings keep it present
// (and in the bypass set) while it holds its connection, without a write per request.
inline constexpr std::int64_t BOARD_SIGHTING_EVERY_S = 60;

// At a login whose credentials were right: whether the peer is its segment's board, or
// becomes it as the segment's first. A refusal is logged and listed for the operator.
bool board_login(ConnState& state, std::int64_t now);

// Before each request of a logged-in connection: whether its peer still is its segment's
// board; none when that cannot be read. Only a login claims the record: a board the operator
// forgot, or replaced by another device, is no board here, whatever the record holds now.
std::optional<bool> still_board(ConnState& state, std::int64_t now);

}  // namespace taluvex::api
