/*
 * Checks that a connection's peer is the board recorded for its segment, at login and again before
 * later requests. A login passes through address, MAC and claim in that order, and success leaves
 * the MAC and the check time in ConnState. The later check compares against that stored MAC, so it
 * needs a login that succeeded on the same state. VLAN_SERVER passes both checks without the
 * record being read.
 */
#include "api/board.hpp"

#include <exception>
#include <optional>
#include <string>

#include "api/admission.hpp"
#include "api/logger.hpp"
#include "common/base/db.hpp"
#include "common/firewall/nft.hpp"
#include "common/lan/remote_vendos.hpp"

namespace taluvex::api {

namespace {

// Both times are in seconds: with now 1000 and a sighting at 940 the text is "60 s ago".
std::string seen_text(const remote_vendos::ClaimResult& claim, std::int64_t now) {
  return claim.board_seen ? std::to_string(now - *claim.board_seen) + " s ago" : "never";
}

// Where the operator finds a refused device: on the Network page, unless its segment's list
// was full of devices that keep trying.
const char* where_listed(const remote_vendos::ClaimResult& claim) {
  return claim.listed
             ? "the operator can take it as the board on the Network page"
             : "it is not listed on the Network page, whose list for the segment is full of "
               "devices that keep trying (new router-API credentials empty it)";
}

// The claim of the peer's device at its login, the sighting moved on with it; false (logged)
// when it is not the board or the record cannot be written.
bool claimed(ConnState& state, const std::string& mac, std::int64_t now) {
  remote_vendos::ClaimResult claim;
  try {
    // conn goes out of scope with the try block, before the outcome is logged.
    db::SharedWrite conn;
    claim = remote_vendos::claim_board_in(*conn, state.vlan, state.peer, mac, now);
  } catch (const std::exception& e) {
    state.lines.line(spdlog::level::warn, "api: board {} of vlan {} cannot be checked: {}",
                     state.peer, state.vlan, e.what());
    return false;
  }
  switch (claim.outcome) {
    case remote_vendos::Claim::recorded:
      // Starts the sighting interval: after a claim at 1000, still_board has its first sighting
      // due at 1060.
      state.board_checked_at = now;
      return true;
    case remote_vendos::Claim::refused:
      state.lines.line(spdlog::level::warn,
                       "api: {} ({}) on vlan {} is not the segment's board {} (seen {}): login "
                       "refused; {}",
                       state.peer, mac, state.vlan, claim.board.value_or("?"),
                       seen_text(claim, now), where_listed(claim));
      return false;
    case remote_vendos::Claim::forgotten:
      state.lines.line(spdlog::level::warn,
                       "api: {} ({}) on vlan {}: the segment's board was forgotten, login "
                       "refused; {}",
                       state.peer, mac, state.vlan, where_listed(claim));
      return false;
    case remote_vendos::Claim::no_segment:
      // Leaves the switch for the refusal below, so recorded is the one outcome that accepts a
      // login.
      break;
  }
  state.lines.line(spdlog::level::warn, "api: vlan {} has no segment; {} login refused", state.vlan,
                   state.peer);
  return false;
}

}  // namespace

bool board_login(ConnState& state, std::int64_t now) {
  if (state.vlan == VLAN_SERVER) return true;
  if (!remote_vendos::is_segment_host(state.vlan, state.peer)) {
    state.lines.line(spdlog::level::warn,
                     "api: login refused vlan={}: {} is no host of the segment", state.vlan,
                     state.peer);
    return false;
  }
  const std::optional<std::string> mac =
      nft::lookup_mac_for_ip(state.peer, remote_vendos::vlan_iface(state.vlan));
  // The claim is made by address and MAC together, so without a MAC there is nothing to claim
  // with.
  if (!mac) {
    state.lines.line(spdlog::level::warn, "api: login refused vlan={}: no MAC is known for {}",
                     state.vlan, state.peer);
    return false;
  }
  if (!claimed(state, *mac, now)) return false;
  // Set only once the claim has succeeded; still_board takes a missing MAC as no board.
  state.mac = *mac;
  return true;
}

std::optional<bool> still_board(ConnState& state, std::int64_t now) {
  if (state.vlan == VLAN_SERVER) return true;
  if (!state.mac) return false;
  // A clock set back makes the last sighting lie ahead: the next request moves it on.
  const bool due = !state.board_checked_at ||
                   now - *state.board_checked_at >= BOARD_SIGHTING_EVERY_S ||
                   now < *state.board_checked_at;
  bool board = false;
  try {
    db::SharedWrite conn;
    // With the last check at 1000, a request at 1059 only reads the record, while one at 1060 or
    // at 990 also moves the sighting on.
    board = due ? remote_vendos::sight_board_in(*conn, state.vlan, state.peer, *state.mac, now)
                : remote_vendos::is_board_in(*conn, state.vlan, state.peer, *state.mac);
  } catch (const std::exception& e) {
    logger()->warn("api: board {} of vlan {} cannot be checked: {}", state.peer, state.vlan,
                   e.what());
    // None is kept apart from false: answer() replies with an internal error but leaves the
    // connection logged in, where false logs it out.
    return std::nullopt;
  }
  if (!board) {
    logger()->warn(
        "api: {} ({}) on vlan {} is no longer the segment's board (the operator forgot it or "
        "took another device): logged out",
        state.peer, *state.mac, state.vlan);
    return false;
  }
  // Reached only after a sighting that succeeded; after a failure the old time stays and the next
  // request tries again.
  if (due) state.board_checked_at = now;
  return true;
}

}  // namespace taluvex::api
