// taluvex-lan-port-apply: moves the primary LAN onto another port, started detached by the
// admin's LAN port change two seconds after it answered (the move cuts the operator's
// connection). The pending change the admin recorded first covers whatever fails here: the
// operator confirms only a port that came up, and the session daemon puts the old port back
// otherwise. Exit status 1 for a VLAN id outside 1-4094, or when lan_iface could not be read or
// stored: then nothing else ran. 3 when the new port's profile did not come up, or the ruleset
// or dnsmasq could not be loaded onto it: the old port's profile, lan_iface and both files are
// put back at once (and the pending change cleared once they are) rather than leaving the box
// without a LAN, or with a ruleset naming the old port, until the deadline. Either way the
// admin's shell restarts nothing. 0 once the profile is up and the ruleset and dnsmasq loaded.
#include <CLI/CLI.hpp>

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/log.hpp"
#include "common/base/signals.hpp"
#include "common/config/settings_store.hpp"
#include "common/lan/dnsmasq_apply.hpp"
#include "common/lan/lan_guard.hpp"
#include "common/lan/lan_layout.hpp"
#include "common/netconf/nft_ruleset.hpp"
#include "common/netconf/nm.hpp"

namespace {

// Both files rendered onto the LAN port lan_iface names and loaded; the first failure's text,
// or none.
std::optional<std::string> load_files() {
  const taluvex::nft_ruleset::Result nft = taluvex::nft_ruleset::write_and_reload();
  if (!nft.ok) return "the ruleset: " + nft.message;
  const taluvex::dnsmasq_apply::Result dns = taluvex::dnsmasq_apply::write_and_reload();
  if (!dns.ok) return "dnsmasq: " + dns.message;
  return std::nullopt;
}

// The old port's setting and profile again, and both files once they had moved. The pending
// change goes only once all are back: otherwise the session daemon's revert at the deadline is
// still needed.
void put_back(const std::string& old_port, bool files_moved, spdlog::logger& logger) {
  try {
    taluvex::settings_store::set_value("lan_iface", old_port);
  } catch (const std::exception& e) {
    logger.error("lan-port-apply: restoring lan_iface {} failed: {}", old_port, e.what());
    return;
  }
  const taluvex::nm::Result restored = taluvex::nm::apply_primary_lan_iface(old_port);
  if (!restored.ok) {
    logger.error("lan-port-apply: the profile on {} did not come back: {}", old_port,
                 restored.message);
    return;
  }
  if (const std::optional<std::string> failed = files_moved ? load_files() : std::nullopt) {
    logger.error("lan-port-apply: {} did not come back: {}", old_port, *failed);
    return;
  }
  taluvex::lan_guard::clear();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Move the primary LAN onto another port"};
  std::string port;
  app.add_option("port", port, "The new LAN port (eth1, eth0.20, ...)")->required();
  CLI11_PARSE(app, argc, argv);
  if (!taluvex::log::setup()) return 2;
  taluvex::signals::ignore_sigpipe();
  const auto logger = taluvex::log::get("taluvex-lan-port-apply");
  if (const std::size_t dot = port.rfind('.');
      dot != std::string::npos && !taluvex::nm::vlan_tag(std::string_view(port).substr(dot + 1))) {
    logger->error("lan-port-apply: {} names no VLAN a link can carry; nothing moved", port);
    return 1;
  }
  const std::optional<std::string> old_port = taluvex::lan_layout::read_lan_iface();
  if (!old_port) {
    logger->error("lan-port-apply: the current lan_iface could not be read; nothing moved");
    return 1;
  }
  try {
    taluvex::settings_store::set_value("lan_iface", port);
  } catch (const std::exception& e) {
    logger->error("lan-port-apply: storing lan_iface {} failed: {}", port, e.what());
    return 1;
  }
  const taluvex::nm::Result moved = taluvex::nm::apply_primary_lan_iface(port);
  if (!moved.ok) {
    logger->error("lan-port-apply: {} did not come up ({}); putting {} back", port, moved.message,
                  *old_port);
    put_back(*old_port, false, *logger);
    return 3;
  }
  if (const std::optional<std::string> failed = load_files()) {
    logger->error("lan-port-apply: {} did not go live ({}); putting {} back", port, *failed,
                  *old_port);
    put_back(*old_port, true, *logger);
    return 3;
  }
  logger->warn("lan-port-apply: primary LAN moved to {}", port);
  return 0;
}
