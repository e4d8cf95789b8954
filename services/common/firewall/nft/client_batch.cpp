#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/base/ipv4.hpp"
#include "common/base/text.hpp"
#include "common/firewall/nft/internal.hpp"

namespace taluvex::nft {

namespace {

struct Deletion {
  std::string ip;
  internal::RuleRef rule;
};

// The rules of the addresses in one listing of the chain, each handle once.
std::vector<Deletion> matching_rules(const char* chain, const std::set<std::string>& ips,
                                     internal::RuleReader read_rule) {
  std::vector<Deletion> found;
  std::set<std::uint64_t> handles;
  for (const internal::KernelRule& listed : internal::list_chain_rules(chain)) {
    std::optional<internal::RuleLine> rule = read_rule(listed);
    if (!rule || !ips.contains(rule->ip)) continue;
    if (handles.insert(listed.handle).second) {
      found.push_back({std::move(rule->ip), {chain, listed.handle}});
    }
  }
  return found;
}

// A transaction is one message to the kernel, which must fit the socket's send buffer (about
// 200 KiB; a deletion takes some 64 bytes): the deletions go in transactions of at most this
// many rules, an address's rules always in one of them.
constexpr std::size_t RULES_PER_TRANSACTION = 1000;

struct ClientRules {
  std::vector<Deletion> marks;
  std::vector<Deletion> counters;
};

// Both chains listed once; the rules found of each address.
std::map<std::string, ClientRules> listed_rules(const std::set<std::string>& ips) {
  std::map<std::string, ClientRules> rules;
  for (Deletion& d : matching_rules(CLIENT_MARK_CHAIN, ips, internal::mark_rule_of)) {
    rules[d.ip].marks.push_back(std::move(d));
  }
  for (Deletion& d : matching_rules(TETHER_CHAIN, ips, internal::tether_rule_of)) {
    rules[d.ip].counters.push_back(std::move(d));
  }
  return rules;
}

void log_unmarked(const ClientRules& rules) {
  for (const Deletion& d : rules.marks) {
    internal::logger()->info("unmarked traffic from {} (rule handle {})", d.ip, d.rule.handle);
  }
}

// The addresses whose transaction nft refused (which then deleted none of their rules), and
// the last refusal.
struct Refused {
  std::set<std::string> ips;
  std::string failure;
};

// Lists both chains and deletes what the addresses have there, in as few transactions as the
// limit allows.
Refused remove_in_transactions(const std::set<std::string>& ips) {
  const std::map<std::string, ClientRules> rules = listed_rules(ips);
  Refused refused;
  std::vector<const std::pair<const std::string, ClientRules>*> batch;
  std::vector<internal::RuleRef> deletions;
  const auto flush = [&] {
    if (batch.empty()) return;
    try {
      internal::delete_rules(deletions);
      for (const auto* client : batch) log_unmarked(client->second);
    } catch (const NftError& e) {
      for (const auto* client : batch) refused.ips.insert(client->first);
      refused.failure = e.what();
    }
    batch.clear();
    deletions.clear();
  };
  for (const auto& client : rules) {
    const std::size_t size = client.second.marks.size() + client.second.counters.size();
    if (!deletions.empty() && deletions.size() + size > RULES_PER_TRANSACTION) flush();
    for (const Deletion& d : client.second.marks) deletions.push_back(d.rule);
    for (const Deletion& d : client.second.counters) deletions.push_back(d.rule);
    batch.push_back(&client);
  }
  flush();
  return refused;
}

// The last resort: each rule on its own from one listing, so that a rule nft will not delete
// keeps no other rule.
void remove_each_rule(const std::set<std::string>& ips) {
  for (const auto& [ip, rules] : listed_rules(ips)) {
    for (const Deletion& d : rules.marks) {
      try {
        internal::delete_rules({d.rule});
        internal::logger()->info("unmarked traffic from {} (rule handle {})", ip, d.rule.handle);
      } catch (const NftError& e) {
        internal::logger()->warn("nft delete mark rule for {} (handle {}): {}", ip,
                                 d.rule.handle, e.what());
      }
    }
    for (const Deletion& d : rules.counters) {
      try {
        internal::delete_rules({d.rule});
      } catch (const NftError& e) {
        internal::logger()->debug("tether counter delete for {} failed: {}", ip, e.what());
      }
    }
  }
}

}  // namespace

namespace {
// nft adds a thousand clients' rules well within its time-out.
constexpr std::size_t CLIENTS_PER_ADD_TRANSACTION = 1000;
}  // namespace

// nft joins its arguments with blanks before parsing, so the same words on one line of a
// transaction say the same thing. Thousands of clients in one transaction outlast nft's
// time-out, which then adds none of them: they go in transactions of a bounded number of
// clients instead, each client's three rules within one.
std::vector<RefusedMarks> add_client_marks_and_counters(const std::vector<ClientMark>& clients) {
  std::vector<std::string> lines;
  lines.reserve(clients.size());
  for (const ClientMark& c : clients) {
    std::string rules = text::join(internal::mark_rule(c.ip, c.mark, c.iface), " ") + "\n";
    for (const auto& rule : internal::tether_rules(c.ip, c.iface)) {
      rules += text::join(rule, " ") + "\n";
    }
    lines.push_back(std::move(rules));
  }
  std::vector<RefusedMarks> refused;
  for (std::size_t first = 0; first < clients.size(); first += CLIENTS_PER_ADD_TRANSACTION) {
    const std::size_t end = std::min(first + CLIENTS_PER_ADD_TRANSACTION, clients.size());
    std::string commands;
    for (std::size_t i = first; i < end; ++i) commands += lines[i];
    const auto from = clients.begin() + static_cast<std::ptrdiff_t>(first);
    const auto to = clients.begin() + static_cast<std::ptrdiff_t>(end);
    try {
      internal::run_nft_transaction(commands);
    } catch (const NftError& e) {
      refused.push_back({{from, to}, e.what()});
      continue;
    }
    for (auto c = from; c != to; ++c) {
      internal::logger()->info("marked traffic from {} (via {}) as {}", c->ip, c->iface, c->mark);
    }
  }
  return refused;
}

// A rule that another process deleted after the listing fails its whole transaction: a fresh
// listing no longer holds it. Should the second attempt fail too, each of those addresses'
// rules goes on its own, so that one rule nft will not delete keeps no other client's rules.
void remove_client_marks_and_counters(const std::vector<std::string>& ips) {
  std::set<std::string> valid;
  for (const std::string& ip : ips) {
    if (ipv4::is_valid(ip)) valid.insert(ip);
  }
  if (valid.empty()) return;
  Refused refused = remove_in_transactions(valid);
  if (refused.ips.empty()) return;
  internal::logger()->debug("client rules: transaction failed, listing again: {}", refused.failure);
  refused = remove_in_transactions(refused.ips);
  if (refused.ips.empty()) return;
  internal::logger()->warn(
      "client rules of {} addresses: transaction failed again, removing each on its own: {}",
      refused.ips.size(), refused.failure);
  remove_each_rule(refused.ips);
}

}  // namespace taluvex::nft
