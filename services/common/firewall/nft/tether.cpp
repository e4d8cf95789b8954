/*
 * Counts clients' packets by TTL in two nft sets, one for the TTL_DIRECT values and one for
 * TTL_ONE_HOP. The chain has one rule per set, so a packet counts only while its client has an
 * element there. Adding or removing a client covers both sets, and reading merges them into one
 * entry per address.
 */
#include "common/base/ipv4.hpp"
#include "common/base/text.hpp"
#include "common/firewall/nft/internal.hpp"

namespace taluvex::nft {

namespace {

// The rule counting in the set the packets whose TTL is one of ttls.
std::string counting_rule(const std::array<int, 3>& ttls, const char* set) {
  std::vector<std::string> values;
  values.reserve(ttls.size());
  for (const int ttl : ttls) values.push_back(std::to_string(ttl));
  // The interface comes before the address in the lookup, so the same address on another interface
  // does not match.
  return "ip ttl { " + text::join(values, ", ") + " } iifname . ip saddr @" + set;
}

}  // namespace

namespace internal {

const RuntimeChain& tether_chain() {
  static const RuntimeChain chain{
      TETHER_CHAIN,
      "-140",
      {TETHER_OWN_SET, TETHER_HOP_SET},
      {counting_rule(TTL_DIRECT, TETHER_OWN_SET), counting_rule(TTL_ONE_HOP, TETHER_HOP_SET)}};
  return chain;
}

}  // namespace internal

void reset_tether_chain() { internal::reset_runtime_chain(internal::tether_chain(), true); }

void ensure_tether_chain() { internal::reset_runtime_chain(internal::tether_chain(), false); }

void add_client_tether_counters(std::string_view ip, std::string_view iface) {
  internal::require_ipv4(ip);
  internal::require_iface(iface);
  const std::string address(ip), name(iface);
  internal::replace_client_elements(
      {{TETHER_OWN_SET, name, address, 0}, {TETHER_HOP_SET, name, address, 0}},
      {TETHER_OWN_SET, TETHER_HOP_SET});
}

void remove_client_tether_counters(std::string_view ip) {
  // An invalid address is dropped silently here, while adding passes it to require_ipv4.
  if (!ipv4::is_valid(ip)) return;
  internal::remove_client_elements({std::string(ip)}, {TETHER_OWN_SET, TETHER_HOP_SET});
}

std::map<std::string, TetherCounts> read_tether_counters() {
  std::map<std::string, TetherCounts> counts;
  for (const char* set : {TETHER_OWN_SET, TETHER_HOP_SET}) {
    // Compares the text, not the pointers.
    const bool own = std::string_view(set) == TETHER_OWN_SET;
    for (const internal::ClientElement& element : internal::list_client_elements(set, false)) {
      // An address listed in just one set still gets an entry.
      TetherCounts& entry = counts[element.ip];
      (own ? entry.own_packets : entry.hop_packets) = element.value;
    }
  }
  return counts;
}

}  // namespace taluvex::nft
