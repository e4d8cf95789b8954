#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/base/ipv4.hpp"
#include "common/firewall/nft/internal.hpp"

namespace taluvex::nft {

namespace {

// One transaction's worth: nft adds a thousand clients' elements well within its time-out.
constexpr std::size_t CLIENTS_PER_MARKING = 1000;

std::vector<internal::ClientElement> elements_of(std::vector<ClientMark>::const_iterator from,
                                                 std::vector<ClientMark>::const_iterator to) {
  std::vector<internal::ClientElement> elements;
  elements.reserve(3 * static_cast<std::size_t>(to - from));
  for (auto c = from; c != to; ++c) {
    elements.push_back({CLIENT_MARK_MAP, c->iface, c->ip, c->mark});
    elements.push_back({TETHER_OWN_SET, c->iface, c->ip, 0});
    elements.push_back({TETHER_HOP_SET, c->iface, c->ip, 0});
  }
  return elements;
}

void require_valid(const std::vector<ClientMark>& clients) {
  for (const ClientMark& c : clients) {
    internal::require_ipv4(c.ip);
    internal::require_mark(c.mark);
    internal::require_iface(c.iface);
  }
}

// Gives the clients their elements in transactions of a bounded number of clients, a client's
// three always in one, each transaction by apply (which returns the elements it added); the
// transactions nft refused, in order.
std::vector<RefusedMarks> in_transactions(
    const std::vector<ClientMark>& clients,
    const std::function<
        std::vector<internal::ClientElement>(const std::vector<internal::ClientElement>&)>& apply) {
  std::vector<RefusedMarks> refused;
  for (std::size_t first = 0; first < clients.size(); first += CLIENTS_PER_MARKING) {
    const auto from = clients.begin() + static_cast<std::ptrdiff_t>(first);
    const auto to = clients.begin() + static_cast<std::ptrdiff_t>(
                                          std::min(first + CLIENTS_PER_MARKING, clients.size()));
    std::vector<internal::ClientElement> added;
    try {
      added = apply(elements_of(from, to));
    } catch (const NftError& e) {
      refused.push_back({{from, to}, e.what()});
      continue;
    }
    for (const internal::ClientElement& e : added) {
      if (std::string_view(e.lookup) != CLIENT_MARK_MAP) continue;
      internal::logger()->info("marked traffic from {} (via {}) as {}", e.ip, e.iface, e.value);
    }
  }
  return refused;
}

}  // namespace

std::vector<RefusedMarks> add_client_marks_and_counters(const std::vector<ClientMark>& clients) {
  require_valid(clients);
  return in_transactions(clients, [](const std::vector<internal::ClientElement>& elements) {
    internal::add_client_elements(elements);
    return elements;
  });
}

std::vector<RefusedMarks> keep_client_marks_and_counters(const std::vector<ClientMark>& clients) {
  require_valid(clients);
  // What the map and the sets hold now, as "<iface> <ip>", the map's with its mark.
  std::set<std::string> marked;
  std::set<std::string> counted_own;
  std::set<std::string> counted_hop;
  for (const char* lookup : {CLIENT_MARK_MAP, TETHER_OWN_SET, TETHER_HOP_SET}) {
    for (const internal::ClientElement& e : internal::list_client_elements(lookup, true)) {
      const std::string key = e.iface + " " + e.ip;
      if (std::string_view(lookup) == CLIENT_MARK_MAP) {
        marked.insert(key + " " + std::to_string(e.value));
      } else {
        (std::string_view(lookup) == TETHER_OWN_SET ? counted_own : counted_hop).insert(key);
      }
    }
  }
  std::vector<ClientMark> missing;
  for (const ClientMark& c : clients) {
    const std::string key = c.iface + " " + c.ip;
    if (!marked.contains(key + " " + std::to_string(c.mark)) || !counted_own.contains(key) ||
        !counted_hop.contains(key)) {
      missing.push_back(c);
    }
  }
  // A client's right mark stays through its replacement, and a wrong one goes in the
  // transaction that gives the right one: a rebuild never leaves a paying device unmarked.
  return in_transactions(missing, [](const std::vector<internal::ClientElement>& elements) {
    return internal::replace_client_elements(elements,
                                             {CLIENT_MARK_MAP, TETHER_OWN_SET, TETHER_HOP_SET});
  });
}

void remove_client_marks_and_counters(const std::vector<std::string>& ips) {
  std::set<std::string> valid;
  for (const std::string& ip : ips) {
    if (ipv4::is_valid(ip)) valid.insert(ip);
  }
  internal::remove_client_elements(valid, {CLIENT_MARK_MAP, TETHER_OWN_SET, TETHER_HOP_SET});
}

}  // namespace taluvex::nft
