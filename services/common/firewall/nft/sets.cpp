#include <regex>

#include "common/base/ipv4.hpp"
#include "common/base/text.hpp"
#include "common/config/admin_port.hpp"
#include "common/firewall/nft/internal.hpp"

namespace taluvex::nft {

namespace {

using internal::logger;

// The rendered ruleset's WAN-admin rule is the only line with a source, the admin's port
// alone (its drop rules list ports in braces) and a final accept; the interface is not looked
// at.
bool is_wan_admin_rule(std::string_view line, int port) {
  const std::string dport = "dport " + std::to_string(port);
  const std::size_t at = line.find(dport);
  return at != std::string_view::npos &&
         (at + dport.size() == line.size() || line[at + dport.size()] == ' ') &&
         line.ends_with("accept") && line.find("saddr") != std::string_view::npos;
}

// Whether vendo_bypass is of the type a ruleset had that knew the boards by their address
// alone: nft's listing shows the type on a line of its own. NftError when it cannot be listed.
bool bypass_by_address_alone() {
  const std::string listing =
      run_nft({"list", "set", TABLE_FAMILY, TABLE_NAME, VENDO_BYPASS_SET});
  for (const std::string& line : text::split(listing, '\n')) {
    if (text::strip(line) == "type ipv4_addr") return true;
  }
  return false;
}

}  // namespace

bool reset_vendo_bypass(const std::vector<BoardDevice>& boards) {
  std::vector<std::string> accepted;
  for (const BoardDevice& board : boards) {
    const std::string_view ip = text::strip(board.ip);
    if (!ipv4::is_valid(ip)) continue;
    try {
      accepted.push_back(normalize_mac(board.mac) + " . " + std::string(ip));
    } catch (const NftError&) {
    }
  }
  // Flush and add in one transaction: the boards never lose their bypass in between.
  const std::string set = internal::in_table(VENDO_BYPASS_SET);
  std::string commands = "flush set " + set + "\n";
  if (!accepted.empty())
    commands += "add element " + set + " { " + text::join(accepted, ", ") + " }\n";
  try {
    internal::run_nft_transaction(commands);
    return true;
  } catch (const NftError& e) {
    logger()->debug("reset_vendo_bypass skipped ({} ip(s)): {}", accepted.size(), e.what());
  }
  // A reset that failed (nft timed out on a busy board, for one) leaves the boards their way
  // out until a later run succeeds: emptying the set would cut every segment's board, and its
  // customers' relays, for a minute at least. Only members of a set that knows boards by their
  // address alone go: no reset can ever replace them, and any device may take such an address.
  bool by_address = false;
  try {
    by_address = bypass_by_address_alone();
  } catch (const NftError& e) {
    logger()->debug("vendo_bypass type not read: {}", e.what());
  }
  if (!by_address) return false;
  try {
    run_nft({"flush", "set", TABLE_FAMILY, TABLE_NAME, VENDO_BYPASS_SET});
  } catch (const NftError& e) {
    logger()->debug("vendo_bypass flush failed: {}", e.what());
  }
  return false;
}

bool flush_walled_garden() {
  try {
    run_nft({"flush", "set", TABLE_FAMILY, TABLE_NAME, WALLED_GARDEN_SET});
  } catch (const NftError& e) {
    logger()->debug("flush_walled_garden skipped: {}", e.what());
    return false;
  }
  return true;
}

WanAdminProbe wan_admin_rule_present() {
  const std::optional<int> port = admin_port::recorded();
  if (!port) return {false, "", false};
  std::string ruleset;
  try {
    ruleset = run_nft({"list", "ruleset"});
  } catch (const NftError& e) {
    logger()->debug("wan_admin_rule_present: ruleset read failed: {}", e.what());
    return {false, "", false};
  }
  static const std::regex source(R"(saddr\s+([0-9./]+))");
  for (const std::string& raw : text::split(ruleset, '\n')) {
    const std::string_view line = text::strip(raw);
    if (!is_wan_admin_rule(line, *port)) continue;
    std::match_results<std::string_view::const_iterator> m;
    const bool found = std::regex_search(line.begin(), line.end(), m, source);
    return {true, found ? m[1].str() : "", true};
  }
  return {false, "", true};
}

}  // namespace taluvex::nft
