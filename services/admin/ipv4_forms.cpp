/*
 * Checks IPv4 text and rewrites CIDR text; the CIDR check is the normaliser with its result
 * dropped, so both accept the same input.
 */
#include "admin/ipv4_forms.hpp"

#include "common/base/ipv4.hpp"

namespace taluvex::admin::ipv4_forms {

bool is_valid_ipv4(std::string_view text) { return ipv4::is_valid(text); }

bool is_valid_ipv4_cidr(std::string_view text) { return normalise_cidr(text).has_value(); }

std::optional<std::string> normalise_cidr(std::string_view text) {
  const std::size_t slash = text.find('/');
  // A bare address is refused here, before any parsing.
  if (slash == std::string_view::npos) return std::nullopt;
  const auto net = ipv4::parse_network(text);
  if (!net) return std::nullopt;
  return std::string(text.substr(0, slash)) + "/" + std::to_string(net->prefix);
}

}  // namespace taluvex::admin::ipv4_forms
