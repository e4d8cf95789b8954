// taluvex-lan-repair: one LAN repair run. The NetworkManager dispatcher hook starts it as a
// transient unit after every interface up or down, so that the dispatcher never waits for
// its restarts and its lines reach the journal. Exits 1 only when the fallback check itself
// failed; a failed re-render or restart is in the log and the next event tries again.
//
// --create-profile, run by the package's install: creates the box's LAN profile from the
// stored LAN settings when NetworkManager has none, and does nothing else.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>

#include "common/base/log.hpp"
#include "common/base/signals.hpp"
#include "common/config/schema.hpp"
#include "common/netconf/lan_repair.hpp"
#include "common/netconf/nm.hpp"

namespace {

// The install may come before the coin daemon has made the database: the settings and their
// defaults come from the same idempotent creation.
int create_profile() {
  try {
    taluvex::schema::init_db();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "taluvex-lan-repair: the state database cannot be opened: %s\n", e.what());
    return 1;
  }
  const taluvex::nm::Result created = taluvex::nm::ensure_lan_profile();
  if (created.ok) return 0;
  std::fprintf(stderr, "taluvex-lan-repair: the LAN profile was not created: %s\n",
               created.message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Re-render the ruleset and dnsmasq onto the interface the primary LAN is served on"};
  bool force = false;
  bool profile = false;
  app.add_flag("--force", force, "Re-render and restart even when nothing moved");
  app.add_flag("--create-profile", profile,
               "Only create the LAN's NetworkManager profile when there is none");
  CLI11_PARSE(app, argc, argv);
  if (!taluvex::log::setup()) return 2;
  taluvex::signals::ignore_sigpipe();
  if (profile) return create_profile();
  return taluvex::lan_repair::reconcile(force).error ? 1 : 0;
}
