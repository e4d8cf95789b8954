// taluvex-lan-subnet-apply: the live half of the admin's LAN subnet change, started in a
// transient unit two seconds after the admin answered (the move cuts the operator's
// connection). The admin has already moved the store and the files to the new subnet and put
// the new address on the LAN profile; this brings the profile up and loads dnsmasq and the
// ruleset onto it. Exit status 0 when all three took: the admin's shell then restarts the
// portal and the admin onto the new address. 3 when one failed: the store, both files and the
// profile are put back on the old subnet at once (and the pending change cleared once they
// are), so that no save during the rest of the window renders the new subnet onto a box that
// still serves the old one; the shell restarts nothing. 1 when there is no pending subnet
// change that the store is on: nothing ran.
#include <CLI/CLI.hpp>

#include <exception>
#include <optional>
#include <string>

#include "common/base/ipv4.hpp"
#include "common/base/log.hpp"
#include "common/base/signals.hpp"
#include "common/lan/dnsmasq_apply.hpp"
#include "common/lan/lan_guard.hpp"
#include "common/lan/lan_layout.hpp"
#include "common/netconf/nft_ruleset.hpp"
#include "common/netconf/nm.hpp"

namespace {

namespace lan_layout = taluvex::lan_layout;
namespace nm = taluvex::nm;

constexpr std::chrono::seconds UP_TIMEOUT{30};

// Brings the LAN profile up on the address it holds and loads both files onto the box address;
// the first failure's text, or none.
std::optional<std::string> go_live(const std::string& box_ip) {
  const nm::CommandResult up = nm::nmcli({"connection", "up", nm::LAN_PROFILE}, UP_TIMEOUT);
  if (up.exit_status != 0) return "the LAN profile did not come up: " + up.err;
  const taluvex::dnsmasq_apply::Result dns = taluvex::dnsmasq_apply::write_and_reload();
  if (!dns.ok) return "dnsmasq: " + dns.message;
  const taluvex::nft_ruleset::Result nft = taluvex::nft_ruleset::write_and_reload(box_ip);
  if (!nft.ok) return "the ruleset: " + nft.message;
  return std::nullopt;
}

// The store, the profile and both files on the old subnet again. The pending change goes only
// once all are back: otherwise the session daemon's revert at the deadline is still needed.
void put_back(const taluvex::lan_guard::PendingLanChange& change, const std::string& old_box_ip,
              spdlog::logger& logger) {
  try {
    lan_layout::retarget_db(change.new_value, change.old_value);
  } catch (const std::exception& e) {
    logger.error("lan-subnet-apply: the store could not be put back on {}: {}", change.old_value,
                 e.what());
    return;
  }
  const nm::CommandResult modified = nm::nmcli(
      {"connection", "modify", nm::LAN_PROFILE, "ipv4.addresses", old_box_ip + "/24"});
  if (modified.exit_status != 0) {
    logger.error("lan-subnet-apply: the LAN profile could not be put back on {}: {}", old_box_ip,
                 modified.err);
    return;
  }
  if (const std::optional<std::string> failed = go_live(old_box_ip)) {
    logger.error("lan-subnet-apply: {} did not come back: {}", change.old_value, *failed);
    return;
  }
  taluvex::lan_guard::clear();
  logger.warn("lan-subnet-apply: the LAN is back on {}", change.old_value);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Bring the primary LAN up on the subnet the admin moved it to"};
  CLI11_PARSE(app, argc, argv);
  if (!taluvex::log::setup()) return 2;
  taluvex::signals::ignore_sigpipe();
  const auto logger = taluvex::log::get("taluvex-lan-subnet-apply");
  std::optional<taluvex::lan_guard::PendingLanChange> change;
  std::string failure;
  if (!taluvex::lan_guard::read_active(change, failure)) {
    logger->error("lan-subnet-apply: the pending change could not be read ({}); nothing moved",
                  failure);
    return 1;
  }
  const std::optional<taluvex::ipv4::Network> stored = lan_layout::read_network();
  const std::optional<taluvex::ipv4::Network> target =
      change ? taluvex::ipv4::parse_network(change->new_value, false) : std::nullopt;
  const std::optional<taluvex::ipv4::Network> old =
      change ? taluvex::ipv4::parse_network(change->old_value, false) : std::nullopt;
  if (!change || change->kind != taluvex::lan_guard::KIND_SUBNET || change->claimed || !target ||
      !old || !stored || !(*stored == *target)) {
    logger->error("lan-subnet-apply: no pending subnet change the store is on; nothing moved");
    return 1;
  }
  if (const std::optional<std::string> failed = go_live(lan_layout::sbc_ip_in(*target))) {
    logger->error("lan-subnet-apply: {} did not go live ({}); putting {} back", change->new_value,
                  *failed, change->old_value);
    put_back(*change, lan_layout::sbc_ip_in(*old), *logger);
    return 3;
  }
  logger->warn("lan-subnet-apply: primary LAN live on {}", change->new_value);
  return 0;
}
