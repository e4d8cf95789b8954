#include "common/base/text.hpp"
#include "common/firewall/nft/internal.hpp"

namespace taluvex::nft::internal {

namespace {

constexpr std::string_view HANDLE_MARK = "# handle ";

// nft ends each rule line of a handle listing with "# handle" and the rule's number.
std::optional<std::string> handle_of(std::string_view line) {
  const std::size_t at = line.rfind(HANDLE_MARK);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view digits = text::strip(line.substr(at + HANDLE_MARK.size()));
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(digits);
}

// The rule of the address written between key and the next stop character.
std::optional<RuleLine> rule_line(std::string_view line, std::string_view key, char stop) {
  const std::size_t at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = line.substr(at + key.size());
  const std::size_t end = rest.find(stop);
  if (end == 0 || end == std::string_view::npos) return std::nullopt;
  std::optional<std::string> handle = handle_of(line);
  if (!handle) return std::nullopt;
  return RuleLine{std::string(rest.substr(0, end)), std::move(*handle)};
}

}  // namespace

std::optional<RuleLine> mark_rule_of(std::string_view line) {
  return rule_line(line, "ip saddr ", ' ');
}

// The comment, not the source address, says whose counter it is; its closing quote ends the
// address.
std::optional<RuleLine> tether_rule_of(std::string_view line) {
  for (const std::string_view key : {R"(comment "tether-own:)", R"(comment "tether-hop:)"}) {
    if (std::optional<RuleLine> rule = rule_line(line, key, '"')) return rule;
  }
  return std::nullopt;
}

// add chain on a chain that exists changes nothing; nft words a clash as "file exists".
void reset_runtime_chain(const char* chain, const char* priority) {
  try {
    run_nft({"add", "chain", TABLE_FAMILY, TABLE_NAME, chain, "{", "type", "filter", "hook",
             "prerouting", "priority", priority, ";", "}"});
  } catch (const NftError& e) {
    if (text::lower(e.what()).find("file exists") == std::string::npos) throw;
  }
  try {
    run_nft({"flush", "chain", TABLE_FAMILY, TABLE_NAME, chain});
  } catch (const NftError& e) {
    logger()->warn("flush {} chain failed: {}", chain, e.what());
  }
}

std::optional<std::string> list_chain_with_handles(const char* chain) {
  try {
    return run_nft({"-a", "list", "chain", TABLE_FAMILY, TABLE_NAME, chain});
  } catch (const NftError& e) {
    if (is_absent(e)) return std::nullopt;
    throw;
  }
}

void delete_rules_of(
    const char* chain, std::string_view ip, RuleReader read_rule,
    const std::function<void(const std::string& handle, const NftError* failure)>& report) {
  const std::optional<std::string> listing = list_chain_with_handles(chain);
  if (!listing) return;
  for (const std::string& line : text::split(*listing, '\n')) {
    const std::optional<RuleLine> rule = read_rule(line);
    if (!rule || rule->ip != ip) continue;
    try {
      run_nft({"delete", "rule", TABLE_FAMILY, TABLE_NAME, chain, "handle", rule->handle});
    } catch (const NftError& e) {
      report(rule->handle, &e);
      continue;
    }
    report(rule->handle, nullptr);
  }
}

}  // namespace taluvex::nft::internal
