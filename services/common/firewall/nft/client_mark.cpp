#include "common/base/ipv4.hpp"
#include "common/firewall/nft/internal.hpp"

namespace taluvex::nft {

namespace {

using internal::logger;

constexpr std::int64_t MAX_MARK = 4294967295;

}  // namespace

void reset_client_mark_chain() { internal::reset_runtime_chain(CLIENT_MARK_CHAIN, "mangle"); }

void add_client_mark(std::string_view ip, std::int64_t mark, std::string_view iface) {
  // Built first, so that a bad argument is refused before anything is removed.
  const std::vector<std::string> rule = internal::mark_rule(ip, mark, iface);
  remove_client_mark(ip);
  run_nft(rule);
  logger()->info("marked traffic from {} (via {}) as {}", ip, iface, mark);
}

std::vector<std::string> internal::mark_rule(std::string_view ip, std::int64_t mark,
                                             std::string_view iface) {
  internal::require_ipv4(ip);
  if (mark < 1 || mark > MAX_MARK) {
    throw NftError("mark must be 1..2^32-1, got " + std::to_string(mark));
  }
  internal::require_iface(iface);
  return {"add",
          "rule",
          TABLE_FAMILY,
          TABLE_NAME,
          CLIENT_MARK_CHAIN,
          "iifname",
          std::string(iface),
          "ip",
          "saddr",
          std::string(ip),
          "counter",
          "meta",
          "mark",
          "set",
          std::to_string(mark)};
}

void remove_client_mark(std::string_view ip) {
  if (!ipv4::is_valid(ip)) return;
  internal::delete_rules_of(CLIENT_MARK_CHAIN, ip, internal::mark_rule_of,
                            [&](const std::string& handle, const NftError* failure) {
                              if (failure) {
                                logger()->warn("nft delete mark rule for {} (handle {}): {}", ip,
                                               handle, failure->what());
                              } else {
                                logger()->info("unmarked traffic from {} (rule handle {})", ip,
                                               handle);
                              }
                            });
}

}  // namespace taluvex::nft
