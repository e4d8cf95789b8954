#include "session/teardown.hpp"

#include "common/firewall/nft.hpp"
#include "common/firewall/tc.hpp"
#include "common/lan/remote_vendos.hpp"
#include "session/logger.hpp"

namespace taluvex::session {

namespace {

std::string vlan_text(const std::optional<std::int64_t>& vlan) {
  return vlan ? std::to_string(*vlan) : "None";
}

}  // namespace

std::optional<std::string> teardown_address(const std::optional<std::string>& client_ip,
                                            const std::string& mac, const Neighbours& neighbours) {
  if (client_ip && !client_ip->empty() && *client_ip != "unknown") return client_ip;
  if (mac.empty()) return std::nullopt;
  return neighbours.ip_for_mac(mac);
}

void teardown_shaping(const std::string& address) {
  // The segment follows from the address alone, as it did when the portal shaped the client.
  const std::optional<std::int64_t> vlan = remote_vendos::vlan_for_ip(address);
  try {
    nft::remove_client_mark(address);
  } catch (const std::exception& e) {
    logger()->warn("shaping teardown: remove_client_mark({}) failed: {}", address, e.what());
  }
  try {
    nft::remove_client_tether_counters(address);
  } catch (const std::exception& e) {
    logger()->debug("shaping teardown: tether counters({}) failed: {}", address, e.what());
  }
  try {
    tc::remove_client_class(address, vlan);
  } catch (const std::exception& e) {
    logger()->warn("shaping teardown: remove_client_class({}, vlan={}) failed: {}", address,
                   vlan_text(vlan), e.what());
  }
  logger()->info("shaping torn down for {} (vlan={})", address, vlan_text(vlan));
}

}  // namespace taluvex::session
