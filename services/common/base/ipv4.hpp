// Strict IPv4 parsing and network arithmetic. Only canonical dotted quads pass, so nothing
// ambiguous (leading zeros, host names, short forms) ever reaches nft, tc, ip or dnsmasq.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace taluvex::ipv4 {

struct ParseResult {
  std::optional<std::uint32_t> address;
  std::string error;  // why the text is not an address, when it is not
};

// Exactly four dot-separated parts of 1-3 ASCII digits, 0-255, no leading zero except "0".
ParseResult parse(std::string_view text);
std::optional<std::uint32_t> parse_address(std::string_view text);
bool is_valid(std::string_view text);
std::string format(std::uint32_t address);

struct Network {
  std::uint32_t address = 0;  // network address, host bits cleared
  int prefix = 0;

  std::uint32_t mask() const;
  bool contains(std::uint32_t a) const;
  // Whether the two share an address (one holds the other).
  bool overlaps(const Network& other) const;
  std::string to_string() const;  // "10.0.10.0/24"
  bool operator==(const Network&) const = default;
};

std::uint32_t prefix_mask(int prefix);

// "a.b.c.d/len", "a.b.c.d/255.255.255.0" or the host-mask form "a.b.c.d/0.0.0.255"; a bare
// address is a /32. With strict false host bits are cleared, otherwise they are refused.
std::optional<Network> parse_network(std::string_view text, bool strict = false);

Network network_of(std::uint32_t address, int prefix);

// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16.
bool is_rfc1918(std::uint32_t address);
bool is_rfc1918(const Network& net);

}  // namespace taluvex::ipv4
