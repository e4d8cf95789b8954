// taluvex-lan-repair: one LAN repair run. The NetworkManager dispatcher hook starts it as a
// transient unit after every interface up or down, so that the dispatcher never waits for
// its restarts and its lines reach the journal. Exits 1 only when the fallback check itself
// failed; a failed re-render or restart is in the log and the next event tries again.
#include <CLI/CLI.hpp>

#include "common/base/log.hpp"
#include "common/base/signals.hpp"
#include "common/netconf/lan_repair.hpp"

int main(int argc, char** argv) {
  CLI::App app{"Re-render the ruleset and dnsmasq onto the interface the primary LAN is served on"};
  bool force = false;
  app.add_flag("--force", force, "Re-render and restart even when nothing moved");
  CLI11_PARSE(app, argc, argv);
  if (!taluvex::log::setup()) return 2;
  taluvex::signals::ignore_sigpipe();
  return taluvex::lan_repair::reconcile(force).error ? 1 : 0;
}
