/*
 * Thin checks over the shared ipv4 parser; the CIDR test is simply normalise_cidr succeeding, so
 * the two cannot disagree.
 */
#include "admin/frame/ipv4_forms.hpp"

#include "common/base/ipv4.hpp"

namespace taluvex::admin::ipv4_forms {

bool is_valid_ipv4(std::string_view text) { return ipv4::is_valid(text); }

bool is_valid_ipv4_cidr(std::string_view text) { return normalise_cidr(text).has_value(); }

std::optional<std::string> normalise_cidr(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto net = ipv4::parse_network(text);
  if (!net) return std::nullopt;
  // Keeps the address as typed, host bits included; only the prefix comes from the parse.
  return std::string(text.substr(0, slash)) + "/" + std::to_string(net->prefix);
}

bool is_usable_host(std::uint32_t address, int prefix) {
  const std::uint32_t first_octet = address >> 24;
  if (first_octet == 0 || first_octet == 127 || first_octet >= 224) return false;
  if (prefix > 30) return true;
  const ipv4::Network network = ipv4::network_of(address, prefix);
  return address != network.address && address != (network.address | ~network.mask());
}

}  // namespace taluvex::admin::ipv4_forms
