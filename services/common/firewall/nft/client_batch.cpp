#include <regex>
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
std::vector<Deletion> matching_rules(const char* chain, const std::vector<std::string>& ips,
                                     std::regex (*line_of)(std::string_view)) {
  const std::optional<std::string> listing = internal::list_chain_with_handles(chain);
  if (!listing) return {};
  std::vector<std::pair<std::string, std::regex>> patterns;
  patterns.reserve(ips.size());
  for (const std::string& ip : ips) patterns.emplace_back(ip, line_of(ip));
  std::vector<Deletion> found;
  std::set<std::string> handles;
  for (const std::string& line : text::split(*listing, '\n')) {
    for (const auto& [ip, pattern] : patterns) {
      std::smatch m;
      if (!std::regex_search(line, m, pattern)) continue;
      if (handles.insert(m[1].str()).second) found.push_back({ip, m[1].str()});
      break;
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

void remove_client_marks_and_counters(const std::vector<std::string>& ips) {
  std::vector<std::string> valid;
  for (const std::string& ip : ips) {
    if (ipv4::is_valid(ip)) valid.push_back(ip);
  }
  if (valid.empty()) return;
  const std::vector<Deletion> marks =
      matching_rules(CLIENT_MARK_CHAIN, valid, internal::mark_rule_line);
  const std::vector<Deletion> counters =
      matching_rules(TETHER_CHAIN, valid, internal::tether_rule_line);
  std::string commands;
  for (const Deletion& d : marks) commands += delete_command(CLIENT_MARK_CHAIN, d.handle);
  for (const Deletion& d : counters) commands += delete_command(TETHER_CHAIN, d.handle);
  if (commands.empty()) return;
  internal::run_nft_transaction(commands);
  for (const Deletion& d : marks) {
    internal::logger()->info("unmarked traffic from {} (rule handle {})", d.ip, d.handle);
  }
}

}  // namespace taluvex::nft
