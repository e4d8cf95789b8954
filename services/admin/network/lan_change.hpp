// Moving the primary LAN to another /24 or another port. Either move cuts the operator's own
// connection, so it is applied provisionally: the pending change is recorded with a confirm
// deadline before anything changes, the new address is set on the LAN profile (a refusal
// undoes the change and says why), the answer page names where the admin will be, and a
// shell in a transient unit of its own carries out the live change two seconds later, each
// step only after the one before succeeded; a live step that fails puts the old LAN back at
// once. The operator confirms from the new address or port; unconfirmed, the session daemon's
// watchdog puts the old LAN back and reboots.
//
// One change at a time: an apply while a change is pending is refused, so the value the
// watchdog restores is always the LAN from before; meanwhile both ends of the change count as
// the LAN's for every other network setting. A confirm makes permanent only a change that the
// kernel shows live, never one whose live step failed, and never one whose window closed or
// that the watchdog has begun to revert.
#pragma once

#include <string>
#include <string_view>

#include "admin/frame/network_outcome.hpp"

namespace taluvex::admin::network {

inline constexpr int LAN_CHANGE_DELAY_S = 2;
inline constexpr const char* LAN_APPLYING_PAGE = "lan-applying.html";
// The command-line entries that carry out a port move and a subnet's live step, found through
// PATH.
inline constexpr const char* PORT_APPLY_PROGRAM = "taluvex-lan-port-apply";
inline constexpr const char* SUBNET_APPLY_PROGRAM = "taluvex-lan-subnet-apply";
// The transient unit the delayed shell runs in: the admin's stop (KillMode=mixed) kills what
// is left in the admin's own unit, and a LAN move restarts the admin half-way (LAN repair does
// on the interface events the move causes), which would leave the move half done.
inline constexpr const char* LAN_CHANGE_UNIT = "taluvex-lan-change";

// The detached shell texts; the revert's address ("192.168.50.1/24") or the port is their
// "$1", the apply's address is on the profile already.
std::string subnet_apply_script();
std::string subnet_revert_script();
std::string port_move_script();

// POST /system/lan-subnet, /system/lan-subnet/confirm, /system/lan-subnet/revert.
Outcome subnet_apply(const Caller& caller, std::string_view lan_subnet);
Outcome subnet_confirm(const Caller& caller);
Outcome subnet_revert(const Caller& caller);

// POST /network/lan-iface, /network/lan-iface/confirm.
Outcome port_apply(const Caller& caller, std::string_view iface);
Outcome port_confirm(const Caller& caller);

}  // namespace taluvex::admin::network
