#include <regex>

#include "common/base/ipv4.hpp"
#include "common/base/text.hpp"
#include "common/firewall/nft/internal.hpp"

namespace taluvex::nft {

namespace {

using internal::logger;

std::string ttl_word(const std::array<int, 3>& ttls) {
  std::vector<std::string> values;
  values.reserve(ttls.size());
  for (const int ttl : ttls) values.push_back(std::to_string(ttl));
  return text::join(values, ", ");
}

}  // namespace

std::array<std::vector<std::string>, 2> internal::tether_rules(std::string_view ip,
                                                               std::string_view iface) {
  internal::require_ipv4(ip);
  internal::require_iface(iface);
  const auto rule = [&](const char* kind, const std::array<int, 3>& ttls) {
    return std::vector<std::string>{"add",
                                    "rule",
                                    TABLE_FAMILY,
                                    TABLE_NAME,
                                    TETHER_CHAIN,
                                    "iifname",
                                    std::string(iface),
                                    "ip",
                                    "saddr",
                                    std::string(ip),
                                    "ip",
                                    "ttl",
                                    "{",
                                    ttl_word(ttls),
                                    "}",
                                    "counter",
                                    "comment",
                                    "\"tether-" + std::string(kind) + ":" + std::string(ip) + "\""};
  };
  return {rule("own", TTL_DIRECT), rule("hop", TTL_ONE_HOP)};
}

void reset_tether_chain() { internal::reset_runtime_chain(TETHER_CHAIN, "-140"); }

void add_client_tether_counters(std::string_view ip, std::string_view iface) {
  const auto rules = internal::tether_rules(ip, iface);
  remove_client_tether_counters(ip);
  for (const auto& rule : rules) run_nft(rule);
}

void remove_client_tether_counters(std::string_view ip) {
  if (!ipv4::is_valid(ip)) return;
  internal::delete_rules_of(
      TETHER_CHAIN, ip, internal::tether_rule_of, [&](const std::string&, const NftError* failure) {
        if (failure)
          logger()->debug("tether counter delete for {} failed: {}", ip, failure->what());
      });
}

// The later of two rules of one kind for an address decides its count.
std::map<std::string, TetherCounts> read_tether_counters() {
  std::map<std::string, TetherCounts> counts;
  std::string listing;
  try {
    listing = run_nft({"list", "chain", TABLE_FAMILY, TABLE_NAME, TETHER_CHAIN});
  } catch (const NftError&) {
    return counts;
  }
  static const std::regex counter(
      R"re(counter packets ([0-9]+) bytes [0-9]+ comment "tether-(own|hop):([0-9.]+)")re");
  for (const std::string& line : text::split(listing, '\n')) {
    std::smatch m;
    if (!std::regex_search(line, m, counter)) continue;
    const std::int64_t packets = text::parse_int(m[1].str()).value_or(0);
    TetherCounts& entry = counts[m[3].str()];
    (m[2].str() == "own" ? entry.own_packets : entry.hop_packets) = packets;
  }
  return counts;
}

}  // namespace taluvex::nft
