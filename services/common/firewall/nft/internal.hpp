// What the nft source files share and nothing outside them uses.
#pragma once

#include <spdlog/logger.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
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

std::string regex_escape(std::string_view text);

// The words of "add rule" for an address's mark, and for its pair of tether counters (own,
// then hop). Throw NftError for a refused argument.
std::vector<std::string> mark_rule(std::string_view ip, std::int64_t mark, std::string_view iface);
std::array<std::vector<std::string>, 2> tether_rules(std::string_view ip, std::string_view iface);

// The line of the address's rule in a handle listing, the handle in the first group: its mark
// rule, or either of its tether counters. Only valid addresses.
std::regex mark_rule_line(std::string_view ip);
std::regex tether_rule_line(std::string_view ip);

// Creates the runtime base chain on prerouting when it is missing and empties it.
void reset_runtime_chain(const char* chain, const char* priority);

// The chain's rules with their handles; none for a missing chain or table, NftError for any
// other listing failure.
std::optional<std::string> list_chain_with_handles(const char* chain);

// Deletes each rule of the chain whose line in the handle listing matches line_pattern (the
// handle in its first group). A missing chain or table deletes nothing; any other listing
// failure throws NftError. Each delete is reported, with its error when it failed, and a
// failure does not stop the others.
void delete_matching_rules(
    const char* chain, const std::regex& line_pattern,
    const std::function<void(const std::string& handle, const NftError* failure)>& report);

}  // namespace taluvex::nft::internal
