#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "common/base/ipv4.hpp"
#include "common/firewall/nft/internal.hpp"

namespace taluvex::nft {

namespace {
// One transaction's worth: nft adds a thousand clients' elements well within its time-out.
constexpr std::size_t CLIENTS_PER_ADD_TRANSACTION = 1000;
}  // namespace

std::vector<RefusedMarks> add_client_marks_and_counters(const std::vector<ClientMark>& clients) {
  std::vector<internal::ClientElement> elements;
  elements.reserve(3 * clients.size());
  for (const ClientMark& c : clients) {
    internal::require_ipv4(c.ip);
    internal::require_mark(c.mark);
    internal::require_iface(c.iface);
    elements.push_back({CLIENT_MARK_MAP, c.iface, c.ip, c.mark});
    elements.push_back({TETHER_OWN_SET, c.iface, c.ip, 0});
    elements.push_back({TETHER_HOP_SET, c.iface, c.ip, 0});
  }
  std::vector<RefusedMarks> refused;
  for (std::size_t first = 0; first < clients.size(); first += CLIENTS_PER_ADD_TRANSACTION) {
    const std::size_t end = std::min(first + CLIENTS_PER_ADD_TRANSACTION, clients.size());
    const auto from = clients.begin() + static_cast<std::ptrdiff_t>(first);
    const auto to = clients.begin() + static_cast<std::ptrdiff_t>(end);
    try {
      internal::add_client_elements(std::vector<internal::ClientElement>(
          elements.begin() + static_cast<std::ptrdiff_t>(3 * first),
          elements.begin() + static_cast<std::ptrdiff_t>(3 * end)));
    } catch (const NftError& e) {
      refused.push_back({{from, to}, e.what()});
      continue;
    }
    for (auto c = from; c != to; ++c) {
      internal::logger()->info("marked traffic from {} (via {}) as {}", c->ip, c->iface, c->mark);
    }
  }
  return refused;
}

std::vector<RefusedMarks> keep_client_marks_and_counters(const std::vector<ClientMark>& clients) {
  for (const ClientMark& c : clients) {
    internal::require_ipv4(c.ip);
    internal::require_mark(c.mark);
    internal::require_iface(c.iface);
  }
  // What the map and the sets hold now, as "<iface> <ip>", the map's with its mark.
  std::set<std::string> marked;
  std::set<std::string> counted_own;
  std::set<std::string> counted_hop;
  std::set<std::string> holding;
  for (const char* lookup : {CLIENT_MARK_MAP, TETHER_OWN_SET, TETHER_HOP_SET}) {
    for (const internal::ClientElement& e : internal::list_client_elements(lookup, true)) {
      holding.insert(e.ip);
      const std::string key = e.iface + " " + e.ip;
      if (std::string_view(lookup) == CLIENT_MARK_MAP) {
        marked.insert(key + " " + std::to_string(e.value));
      } else {
        (std::string_view(lookup) == TETHER_OWN_SET ? counted_own : counted_hop).insert(key);
      }
    }
  }
  std::vector<ClientMark> missing;
  std::vector<std::string> stale;
  for (const ClientMark& c : clients) {
    const std::string key = c.iface + " " + c.ip;
    if (marked.contains(key + " " + std::to_string(c.mark)) && counted_own.contains(key) &&
        counted_hop.contains(key)) {
      continue;
    }
    if (holding.contains(c.ip)) stale.push_back(c.ip);
    missing.push_back(c);
  }
  remove_client_marks_and_counters(stale);
  return add_client_marks_and_counters(missing);
}

void remove_client_marks_and_counters(const std::vector<std::string>& ips) {
  std::set<std::string> valid;
  for (const std::string& ip : ips) {
    if (ipv4::is_valid(ip)) valid.insert(ip);
  }
  internal::remove_client_elements(valid, {CLIENT_MARK_MAP, TETHER_OWN_SET, TETHER_HOP_SET});
}

}  // namespace taluvex::nft
