// The program: settings from the environment, logging, the primary LAN and the listen
// address, the segment interfaces and the shaping rebuild, then serving until SIGTERM or
// SIGINT. SIGHUP rebuilds the shaping state.
#pragma once

namespace taluvex::portal {

// The exit status: 0 after a stop by signal; non-zero when the environment is refused, or
// the server cannot listen or start.
int run();

}  // namespace taluvex::portal
