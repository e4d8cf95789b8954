#include "common/base/text.hpp"
#include "common/firewall/nft/internal.hpp"

namespace taluvex::nft {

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

}  // namespace taluvex::nft
