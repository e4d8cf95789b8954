// taluvex-ruleset: renders the box's firewall ruleset from the state database and loads it,
// as the services do after a LAN change (/etc/nftables.conf, then nft -f). The box's
// taluvex-firewall unit runs it at every boot, before any interface comes up, and scripts/run
// before the portal serves: without the table nothing can authorize a customer, and nothing
// holds an unpaid device back. Exit status 0 loaded, 1 nothing loaded (the reason on standard
// error; a file nft refused is never put in place).
//
// --keep-last: when no ruleset can be rendered (the database unreadable), the file last
// written is loaded instead, so that a box whose database is damaged still boots firewalled.
#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

#include "common/base/command.hpp"
#include "common/base/files.hpp"
#include "common/base/log.hpp"
#include "common/base/signals.hpp"
#include "common/config/schema.hpp"
#include "common/netconf/nft_ruleset.hpp"

namespace {

// The settings the ruleset is rendered from live in the database the coin daemon creates; at
// the first boot this may run before it, and the creation is the same idempotent one.
bool database_ready() {
  try {
    taluvex::schema::init_db();
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "taluvex-ruleset: the state database cannot be opened: %s\n", e.what());
    return false;
  }
}

// Only a file of ours: the distribution's own default lets everything through.
bool load_last_written() {
  const char* path = taluvex::nft_ruleset::MANAGED_PATH;
  std::string text;
  try {
    text = taluvex::files::read_all(path);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "taluvex-ruleset: cannot read %s: %s\n", path, e.what());
    return false;
  }
  if (text.find("table inet taluvex") == std::string::npos) {
    std::fprintf(stderr, "taluvex-ruleset: %s is not a ruleset of this box\n", path);
    return false;
  }
  const taluvex::command::Result r =
      taluvex::command::run({"nft", "-f", path}, {std::chrono::seconds(10), {}});
  if (r.ok()) {
    std::fprintf(stderr, "taluvex-ruleset: loaded the ruleset last written to %s\n", path);
    return true;
  }
  std::fprintf(stderr, "taluvex-ruleset: the ruleset last written to %s did not load either: %s\n",
               path, r.message().c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Render the firewall ruleset from the state database and load it"};
  bool keep_last = false;
  app.add_flag("--keep-last", keep_last,
               "Load the ruleset file last written when none can be rendered");
  CLI11_PARSE(app, argc, argv);
  if (!taluvex::log::setup()) return 2;
  taluvex::signals::ignore_sigpipe();
  if (database_ready()) {
    const taluvex::nft_ruleset::Result result = taluvex::nft_ruleset::write_and_reload();
    if (result.ok) return 0;
    std::fprintf(stderr, "taluvex-ruleset: %s\n", result.message.c_str());
  }
  if (keep_last && load_last_written()) return 0;
  std::fprintf(stderr,
               "taluvex-ruleset: NO FIREWALL RULESET IS LOADED: unpaid devices are not held back "
               "and the portal and admin ports are open to the WAN\n");
  return 1;
}
