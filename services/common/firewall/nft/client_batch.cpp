#include <set>

#include "common/base/ipv4.hpp"
#include "common/base/text.hpp"
#include "common/firewall/nft/internal.hpp"

namespace taluvex::nft {

namespace {

struct Deletion {
  std::string ip;
  std::string handle;
};

// The rules of the addresses in one listing of the chain, each handle once.
std::vector<Deletion> matching_rules(const char* chain, const std::set<std::string>& ips,
                                     internal::RuleReader read_rule) {
  const std::optional<std::string> listing = internal::list_chain_with_handles(chain);
  if (!listing) return {};
  std::vector<Deletion> found;
  std::set<std::string> handles;
  for (const std::string& line : text::split(*listing, '\n')) {
    std::optional<internal::RuleLine> rule = read_rule(line);
    if (!rule || !ips.contains(rule->ip)) continue;
    if (handles.insert(rule->handle).second) {
      found.push_back({std::move(rule->ip), std::move(rule->handle)});
    }
  }
  return found;
}

std::string delete_command(const char* chain, const std::string& handle) {
  return text::join(std::vector<std::string>{"delete", "rule", TABLE_FAMILY, TABLE_NAME, chain,
                                             "handle", handle},
                    " ") +
         "\n";
}

// Lists both chains and deletes what the addresses have there in one transaction. The
// failure when nft refused it, which then deleted nothing.
std::optional<std::string> remove_in_one_transaction(const std::set<std::string>& ips) {
  const std::vector<Deletion> marks =
      matching_rules(CLIENT_MARK_CHAIN, ips, internal::mark_rule_of);
  const std::vector<Deletion> counters =
      matching_rules(TETHER_CHAIN, ips, internal::tether_rule_of);
  std::string commands;
  for (const Deletion& d : marks) commands += delete_command(CLIENT_MARK_CHAIN, d.handle);
  for (const Deletion& d : counters) commands += delete_command(TETHER_CHAIN, d.handle);
  if (commands.empty()) return std::nullopt;
  try {
    internal::run_nft_transaction(commands);
  } catch (const NftError& e) {
    return e.what();
  }
  for (const Deletion& d : marks) {
    internal::logger()->info("unmarked traffic from {} (rule handle {})", d.ip, d.handle);
  }
  return std::nullopt;
}

}  // namespace

// nft joins its arguments with blanks before parsing, so the same words on one line of a
// transaction say the same thing.
void add_client_marks_and_counters(const std::vector<ClientMark>& clients) {
  if (clients.empty()) return;
  std::string commands;
  for (const ClientMark& c : clients) {
    commands += text::join(internal::mark_rule(c.ip, c.mark, c.iface), " ") + "\n";
    for (const auto& rule : internal::tether_rules(c.ip, c.iface)) {
      commands += text::join(rule, " ") + "\n";
    }
  }
  internal::run_nft_transaction(commands);
  for (const ClientMark& c : clients) {
    internal::logger()->info("marked traffic from {} (via {}) as {}", c.ip, c.iface, c.mark);
  }
}

// A rule that another process deleted after the listing fails the whole transaction: a fresh
// listing no longer holds it. Should the second transaction fail too, each address's rules go
// on their own, so that one rule nft will not delete keeps no other client's rules.
void remove_client_marks_and_counters(const std::vector<std::string>& ips) {
  std::set<std::string> valid;
  for (const std::string& ip : ips) {
    if (ipv4::is_valid(ip)) valid.insert(ip);
  }
  if (valid.empty()) return;
  std::optional<std::string> failure = remove_in_one_transaction(valid);
  if (!failure) return;
  internal::logger()->debug("client rules: transaction failed, listing again: {}", *failure);
  failure = remove_in_one_transaction(valid);
  if (!failure) return;
  internal::logger()->warn(
      "client rules of {} addresses: transaction failed again, removing each on its own: {}",
      valid.size(), *failure);
  for (const std::string& ip : valid) {
    remove_client_mark(ip);
    remove_client_tether_counters(ip);
  }
}

}  // namespace taluvex::nft
