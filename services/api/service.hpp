// taluvex_api from start to stop: logging, signals, the grant store's tables, the WAN-side
// drop of port 8728, the server, and the orderly stop.
#pragma once

namespace taluvex::api {

inline constexpr const char* WAN_IFACE = "eth0";

// Makes sure the running ruleset drops TCP 8728 arriving on the WAN, by inserting one rule
// when the input chain does not mention the port. Never loads a ruleset: that would flush
// every authorized customer. Never throws.
void ensure_wan_drop();

// The program: 0 after an orderly stop, 1 when the listening socket cannot be set up.
int run();

}  // namespace taluvex::api
