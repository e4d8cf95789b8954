#include "session/teardown.hpp"

#include "common/base/text.hpp"
#include "common/firewall/nft.hpp"
#include "common/firewall/tc.hpp"
#include "common/lan/remote_vendos.hpp"
#include "session/logger.hpp"

namespace taluvex::session {

namespace {

std::string vlan_text(const std::optional<std::int64_t>& vlan) {
  return vlan ? std::to_string(*vlan) : "None";
}

// False when the mark rule's removal failed.
bool remove_rules(const std::string& address) {
  bool removed = true;
  try {
    nft::remove_client_mark(address);
  } catch (const std::exception& e) {
    logger()->warn("shaping teardown: remove_client_mark({}) failed: {}", address, e.what());
    removed = false;
  }
  try {
    nft::remove_client_tether_counters(address);
  } catch (const std::exception& e) {
    logger()->debug("shaping teardown: tether counters({}) failed: {}", address, e.what());
  }
  return removed;
}

std::string clients_text(std::size_t n) { return text::count_of(n, "client", "clients"); }

// The segment follows from the address alone, as it did when the portal shaped the client.
tc::ClientAddress client_at(const std::string& address) {
  return {address, remote_vendos::vlan_for_ip(address)};
}

void torn_down(const tc::ClientAddress& client) {
  logger()->info("shaping torn down for {} (vlan={})", client.ip, vlan_text(client.vlan));
}

void remove_classes(const std::string& address) {
  const tc::ClientAddress client = client_at(address);
  try {
    tc::remove_client_class(client.ip, client.vlan);
  } catch (const std::exception& e) {
    logger()->warn("shaping teardown: remove_client_class({}, vlan={}) failed: {}", client.ip,
                   vlan_text(client.vlan), e.what());
  }
  torn_down(client);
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

// Should the batch fail (the removal retries a refused transaction itself, so a chain that
// could not be listed), each client's rules go on their own, so that a failure is reported
// for the clients whose rules stayed and none is taken for done. A client whose own removal
// fails too stops that: every further one would wait out the same failure, and a pass of
// thousands of clients would then hold up billing for hours. The rules left are of clients
// that are gone; they go when the portal next empties the chains. The tc batch reports each
// failed deletion itself.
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
    logger()->warn("shaping teardown: nft rules of {} in one batch failed, one by one instead: {}",
                   clients_text(addresses.size()), e.what());
  }
  if (!batched) {
    std::size_t tried = 0;
    while (tried < addresses.size()) {
      if (!remove_rules(addresses[tried++])) break;
    }
    if (tried < addresses.size()) {
      logger()->warn("shaping teardown: nft rules of {} left in place after that failure",
                     text::count_of(addresses.size() - tried, "more client", "more clients"));
    }
  }
  std::vector<tc::ClientAddress> clients;
  clients.reserve(addresses.size());
  for (const std::string& address : addresses) clients.push_back(client_at(address));
  try {
    tc::remove_client_classes(clients);
  } catch (const std::exception& e) {
    logger()->warn("shaping teardown: tc classes of {} failed: {}", clients_text(clients.size()),
                   e.what());
  }
  for (const tc::ClientAddress& client : clients) torn_down(client);
}

}  // namespace taluvex::session
