// The admin program: its start-up, then its web server until SIGTERM or SIGINT.
#pragma once

namespace taluvex::admin {

// The program's exit status: 0 once SIGTERM or SIGINT stopped it, 1 when it cannot listen, 2
// for a refused environment (before anything else runs).
int run();

}  // namespace taluvex::admin
