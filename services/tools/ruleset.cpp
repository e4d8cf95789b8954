// taluvex-ruleset: renders the box's firewall ruleset from the state database and loads it,
// as the services do after a LAN change (/etc/nftables.conf, then nft -f). scripts/run loads
// the ruleset this way, with the box's LAN settings, before the portal serves: without the
// table nothing can authorize a customer. Exit status 0 loaded, 1 nothing loaded (the reason
// on standard error; a file nft refused is never put in place).
#include <CLI/CLI.hpp>

#include <cstdio>

#include "common/base/log.hpp"
#include "common/base/signals.hpp"
#include "common/netconf/nft_ruleset.hpp"

int main(int argc, char** argv) {
  CLI::App app{"Render the firewall ruleset from the state database and load it"};
  CLI11_PARSE(app, argc, argv);
  if (!taluvex::log::setup()) return 2;
  taluvex::signals::ignore_sigpipe();
  const taluvex::nft_ruleset::Result result = taluvex::nft_ruleset::write_and_reload();
  if (result.ok) return 0;
  std::fprintf(stderr, "taluvex-ruleset: %s\n", result.message.c_str());
  return 1;
}
