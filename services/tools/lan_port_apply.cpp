// taluvex-lan-port-apply: moves the primary LAN onto another port, started detached by the
// admin's LAN port change two seconds after it answered (the move cuts the operator's
// connection). The pending change the admin recorded first covers whatever fails here: the
// operator confirms only a port that came up, and the session daemon puts the old port back
// otherwise. Exit status 1 when lan_iface could not be stored (then nothing else ran, and the
// admin's shell restarts nothing); 0 once the later steps ran, whatever they answered.
#include <CLI/CLI.hpp>

#include <exception>
#include <string>

#include "common/base/log.hpp"
#include "common/base/signals.hpp"
#include "common/config/settings_store.hpp"
#include "common/lan/dnsmasq_apply.hpp"
#include "common/netconf/nft_ruleset.hpp"
#include "common/netconf/nm.hpp"

int main(int argc, char** argv) {
  CLI::App app{"Move the primary LAN onto another port"};
  std::string port;
  app.add_option("port", port, "The new LAN port (eth1, eth0.20, ...)")->required();
  CLI11_PARSE(app, argc, argv);
  if (!taluvex::log::setup()) return 2;
  taluvex::signals::ignore_sigpipe();
  const auto logger = taluvex::log::get("taluvex-lan-port-apply");
  try {
    taluvex::settings_store::set_value("lan_iface", port);
  } catch (const std::exception& e) {
    logger->error("lan-port-apply: storing lan_iface {} failed: {}", port, e.what());
    return 1;
  }
  // Each step reports its own failure in its result and its log line; the next still runs.
  taluvex::nm::apply_primary_lan_iface(port);
  taluvex::nft_ruleset::write_and_reload();
  taluvex::dnsmasq_apply::write_and_reload();
  logger->warn("lan-port-apply: primary LAN moved to {}", port);
  return 0;
}
