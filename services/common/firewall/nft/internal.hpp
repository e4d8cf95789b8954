// What the nft source files share and nothing outside them uses.
#pragma once

#include <spdlog/logger.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/firewall/nft.hpp"

namespace taluvex::nft::internal {

std::shared_ptr<spdlog::logger> logger();

// "inet taluvex <name>": a set or chain of the system's table in nft's command language.
std::string in_table(std::string_view name);

// Runs "nft -f -" with the commands on standard input: nft applies them as one transaction,
// all or nothing. Fails like run_nft; the message keeps nft's diagnostics without the
// echoed input, which for a large batch would repeat the whole batch.
void run_nft_transaction(const std::string& commands);

// A failed delete or listing whose target (element, rule, chain, set or table) is absent.
bool is_absent(const NftError& e);

// The value between single quotes, as the refusal messages show it.
std::string quoted(std::string_view value);

// NftError "timeout must be positive, got N" for a time-out below 1 s.
void require_positive(std::int64_t timeout_seconds);
// NftError "invalid IPv4 address: '...'" unless ip is a strict dotted quad.
void require_ipv4(std::string_view ip);
bool valid_iface(std::string_view iface);
// NftError "invalid interface name: '...'" unless iface is 1-15 of [A-Za-z0-9._-].
void require_iface(std::string_view iface);

// The words of "add rule" for an address's mark, and for its pair of tether counters (own,
// then hop). Throw NftError for a refused argument.
std::vector<std::string> mark_rule(std::string_view ip, std::int64_t mark, std::string_view iface);
std::array<std::vector<std::string>, 2> tether_rules(std::string_view ip, std::string_view iface);

// A rule of a chain of an inet table as the kernel holds it.
struct KernelRule {
  std::uint64_t handle = 0;
  std::string saddr;    // the address its `ip saddr` match compares with; empty when none
  std::string comment;  // empty when none
};
// A rule of the table to delete.
struct RuleRef {
  const char* chain;
  std::uint64_t handle;
};
// A rule of a client's: the address it belongs to and its handle.
struct RuleLine {
  std::string ip;
  std::string handle;
};
// Reads one rule of a chain: a mark rule belongs to its source address, a tether counter to
// the address in its comment; none for any other rule. Each rule is read once, so a listing
// costs the same whatever the number of addresses looked for.
using RuleReader = std::optional<RuleLine> (*)(const KernelRule& rule);
std::optional<RuleLine> mark_rule_of(const KernelRule& rule);
std::optional<RuleLine> tether_rule_of(const KernelRule& rule);

// Creates the runtime base chain on prerouting when it is missing and empties it.
void reset_runtime_chain(const char* chain, const char* priority);

// The chain's rules with their handles, asked of the kernel: none for a missing chain or
// table, NftError for any other failure.
std::vector<KernelRule> list_chain_rules(const char* chain);

// Deletes the rules in one transaction; NftError when the kernel refused it.
void delete_rules(const std::vector<RuleRef>& rules);
// Runs before each transaction of delete_rules, when set: the tests act there as another
// process would between a listing and its deletions.
extern std::function<void(const std::vector<RuleRef>& rules)> before_deleting_rules;

// Deletes each rule of the chain that read_rule gives to ip. A missing chain or table
// deletes nothing; any other listing failure throws NftError. Each delete is reported, with
// its error when it failed, and a failure does not stop the others.
void delete_rules_of(
    const char* chain, std::string_view ip, RuleReader read_rule,
    const std::function<void(const std::string& handle, const NftError* failure)>& report);

// One entry of the kernel's IPv4 neighbour table, as rtnetlink gives it.
struct KernelNeighbour {
  int ifindex = 0;
  std::string ip;
  std::string mac;          // lower-case; empty when the entry carries no link-layer address
  std::uint16_t state = 0;  // the kernel's NUD_* bits
};

// Every entry of the IPv4 table, in the kernel's order, from one dump. Throws
// std::system_error when the table cannot be read.
std::vector<KernelNeighbour> dump_ipv4_neighbours();
// The entry for exactly this address on the interface, whatever its state; none when the
// kernel has none. Throws std::system_error, ENODEV for an interface that does not exist.
std::optional<KernelNeighbour> get_ipv4_neighbour(std::string_view iface, std::string_view ip);
// Whether the inet table's set holds an element with this key (the key's bytes as the set's
// type stores them), expired elements not counted. A missing table or set holds nothing.
// Throws std::system_error when the kernel cannot be asked.
bool inet_set_has(std::string_view table, std::string_view set,
                  const std::vector<unsigned char>& key);
// Every rule of the chain, from one dump; none when the table or chain does not exist.
// Throws std::system_error when the kernel cannot be asked.
std::vector<KernelRule> dump_inet_chain_rules(std::string_view table, std::string_view chain);
// Deletes the rules in one transaction, all or none. Throws std::system_error with the
// kernel's error when it refused (ENOENT: a rule is already gone).
void delete_inet_rules(std::string_view table, const std::vector<RuleRef>& rules);
// The interface's name now; empty when it has gone.
std::string iface_name(int ifindex);
// The interface's index now; 0 when there is no interface of that name.
int iface_index(std::string_view name);

}  // namespace taluvex::nft::internal
