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

void remove_rules(const std::string& address) {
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
}

// The segment follows from the address alone, as it did when the portal shaped the client.
void remove_classes(const std::string& address) {
  const std::optional<std::int64_t> vlan = remote_vendos::vlan_for_ip(address);
  try {
    tc::remove_client_class(address, vlan);
  } catch (const std::exception& e) {
    logger()->warn("shaping teardown: remove_client_class({}, vlan={}) failed: {}", address,
                   vlan_text(vlan), e.what());
  }
  logger()->info("shaping torn down for {} (vlan={})", address, vlan_text(vlan));
}

}  // namespace

std::optional<std::string> teardown_address(const std::optional<std::string>& client_ip,
                                            const std::string& mac, const Neighbours& neighbours) {
  if (client_ip && !client_ip->empty() && *client_ip != "unknown") return client_ip;
  if (mac.empty()) return std::nullopt;
  return neighbours.ip_for_mac(mac);
}

void teardown_shaping(const std::string& address) {
  remove_rules(address);
  remove_classes(address);
}

// Should nft refuse the batch, or a chain not list, each client's rules go on their own, so
// that a failure is reported for the clients whose rules stayed and none is taken for done.
void teardown_shaping(const std::vector<std::string>& addresses) {
  if (addresses.size() == 1) {
    teardown_shaping(addresses.front());
    return;
  }
  bool batched = false;
  try {
    nft::remove_client_marks_and_counters(addresses);
    batched = true;
  } catch (const std::exception& e) {
    logger()->warn("shaping teardown: nft rules of {} clients in one batch failed, one by one "
                   "instead: {}",
                   addresses.size(), e.what());
  }
  for (const std::string& address : addresses) {
    if (!batched) remove_rules(address);
    remove_classes(address);
  }
}

}  // namespace taluvex::session
