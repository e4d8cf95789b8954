// Moving the primary LAN to another /24 or another port. Either move cuts the operator's own
// connection, so it is applied provisionally: the pending change is recorded with a confirm
// deadline before anything changes, the new address is set on the LAN profile (a refusal
// undoes the change and says why), the answer page names where the admin will be, and a
// detached shell carries out the live change two seconds later, each step only after the one
// before succeeded. The operator confirms from
// the new address or port; unconfirmed, the session daemon's watchdog puts the old LAN back
// and reboots.
//
// One change at a time: an apply while a change is pending is refused, so the value the
// watchdog restores is always the LAN from before. A confirm makes permanent only a change
// that the kernel shows live, never one whose live step failed.
#pragma once

#include <string>
#include <string_view>

#include "admin/frame/network_outcome.hpp"

namespace taluvex::admin::network {

inline constexpr int LAN_CHANGE_DELAY_S = 2;
inline constexpr const char* LAN_APPLYING_PAGE = "lan-applying.html";
// The command-line entry that carries out a port move, found through PATH.
inline constexpr const char* PORT_APPLY_PROGRAM = "taluvex-lan-port-apply";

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
