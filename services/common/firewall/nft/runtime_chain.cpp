#include <system_error>

#include "common/base/text.hpp"
#include "common/firewall/nft/internal.hpp"

namespace taluvex::nft::internal {

namespace {

constexpr std::string_view TETHER_COMMENTS[] = {"tether-own:", "tether-hop:"};

std::string handle_text(const KernelRule& rule) { return std::to_string(rule.handle); }

// The kernel's refusal as the callers of nft know a failure, after what says what failed.
template <typename Step>
auto as_nft_error(const std::string& what, Step step) {
  try {
    return step();
  } catch (const std::system_error& e) {
    throw NftError(what + e.what());
  }
}

}  // namespace

std::optional<RuleLine> mark_rule_of(const KernelRule& rule) {
  if (rule.saddr.empty()) return std::nullopt;
  return RuleLine{rule.saddr, handle_text(rule)};
}

// The comment, not the source address, says whose counter it is.
std::optional<RuleLine> tether_rule_of(const KernelRule& rule) {
  for (const std::string_view kind : TETHER_COMMENTS) {
    if (rule.comment.starts_with(kind) && rule.comment.size() > kind.size()) {
      return RuleLine{rule.comment.substr(kind.size()), handle_text(rule)};
    }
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

std::vector<KernelRule> list_chain_rules(const char* chain) {
  return as_nft_error("listing " + std::string(chain) + ": ",
                      [&] { return dump_inet_chain_rules(TABLE_NAME, chain); });
}

std::function<void(const std::vector<RuleRef>& rules)> before_deleting_rules;

void delete_rules(const std::vector<RuleRef>& rules) {
  if (before_deleting_rules) before_deleting_rules(rules);
  as_nft_error("", [&] { delete_inet_rules(TABLE_NAME, rules); });
}

void delete_rules_of(
    const char* chain, std::string_view ip, RuleReader read_rule,
    const std::function<void(const std::string& handle, const NftError* failure)>& report) {
  for (const KernelRule& listed : list_chain_rules(chain)) {
    const std::optional<RuleLine> rule = read_rule(listed);
    if (!rule || rule->ip != ip) continue;
    try {
      delete_rules({{chain, listed.handle}});
    } catch (const NftError& e) {
      report(rule->handle, &e);
      continue;
    }
    report(rule->handle, nullptr);
  }
}

}  // namespace taluvex::nft::internal
