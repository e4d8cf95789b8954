/*
 * Turns dotted-quad text into 32-bit numbers and does prefix arithmetic on them. parse() alone
 * decides what counts as an address; parse_address, is_valid and parse_network all go through it.
 * Masks come from prefix_mask, so network_of, contains and the private-range tests cut addresses
 * the same way. Nothing here keeps state between calls.
 */
#include "common/base/ipv4.hpp"

#include <fmt/format.h>

#include "common/base/text.hpp"

namespace taluvex::ipv4 {

ParseResult parse(std::string_view text) {
  ParseResult r;
  std::uint32_t value = 0;
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    ++parts;
    if (parts > 4) {
      r.error = "expected 4 octets";
      return r;
    }
    if (part.empty()) {
      r.error = "empty octet";
      return r;
    }
    // Checked before the digits are added up, so octet can reach 999 at most and cannot overflow.
    if (part.size() > 3) {
      r.error = fmt::format("at most 3 characters permitted in {}", text::repr(part));
      return r;
    }
    unsigned octet = 0;
    for (const char c : part) {
      if (c < '0' || c > '9') {
        r.error = fmt::format("only decimal digits permitted in {}", text::repr(part));
        return r;
      }
      octet = octet * 10 + static_cast<unsigned>(c - '0');
    }
    // "010" is refused because some parsers read it as octal 8; a lone "0" passes.
    if (part.size() > 1 && part[0] == '0') {
      r.error = fmt::format("leading zeros are not permitted in {}", text::repr(part));
      return r;
    }
    if (octet > 255) {
      r.error = fmt::format("octet {} (> 255) not permitted", octet);
      return r;
    }
    value = (value << 8) | octet;
    if (dot == std::string_view::npos) break;
    // After a trailing dot the next part is empty, so "1.2.3." fails as an empty octet.
    start = dot + 1;
  }
  if (parts != 4) {
    r.error = "expected 4 octets";
    return r;
  }
  r.address = value;
  return r;
}

std::optional<std::uint32_t> parse_address(std::string_view text) { return parse(text).address; }

bool is_valid(std::string_view text) { return parse(text).address.has_value(); }

std::string format(std::uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

std::uint32_t prefix_mask(int prefix) {
  // The ends are taken apart because shifting a 32-bit value by 32, or by a negative count, is
  // undefined. A prefix of 24 gives ~0xFF, 0xFFFFFF00.
  if (prefix <= 0) return 0;
  if (prefix >= 32) return 0xFFFFFFFFu;
  return ~((1u << (32 - prefix)) - 1);
}

std::uint32_t Network::mask() const { return prefix_mask(prefix); }

bool Network::contains(std::uint32_t a) const { return (a & mask()) == address; }

bool Network::overlaps(const Network& other) const {
  // Two prefix ranges either nest or are disjoint, so testing each network address against the
  // other is enough.
  return contains(other.address) || other.contains(address);
}

std::string Network::to_string() const { return fmt::format("{}/{}", format(address), prefix); }

Network network_of(std::uint32_t address, int prefix) {
  return Network{address & prefix_mask(prefix), prefix};
}

namespace {

// Prefix length of a contiguous netmask (255.255.255.0) or host mask (0.0.0.255).
std::optional<int> prefix_of_mask(std::uint32_t m) {
  for (int p = 0; p <= 32; ++p) {
    if (prefix_mask(p) == m) return p;
  }
  for (int p = 0; p <= 32; ++p) {
    if (~prefix_mask(p) == m) return p;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Network> parse_network(std::string_view text, bool strict) {
  const std::size_t slash = text.find('/');
  const auto addr = parse_address(text.substr(0, slash));
  if (!addr) return std::nullopt;
  int prefix = 32;
  if (slash != std::string_view::npos) {
    const std::string_view tail = text.substr(slash + 1);
    if (tail.find('.') != std::string_view::npos) {
      const auto m = parse_address(tail);
      if (!m) return std::nullopt;
      const auto p = prefix_of_mask(*m);
      if (!p) return std::nullopt;
      prefix = *p;
    } else {
      if (tail.empty() || tail.size() > 2) return std::nullopt;
      prefix = 0;
      for (const char c : tail) {
        if (c < '0' || c > '9') return std::nullopt;
        prefix = prefix * 10 + (c - '0');
      }
      if (prefix > 32) return std::nullopt;
    }
  }
  const Network net = network_of(*addr, prefix);
  if (strict && net.address != *addr) return std::nullopt;
  return net;
}

bool is_rfc1918(std::uint32_t a) {
  return network_of(a, 8).address == 0x0A000000u || network_of(a, 12).address == 0xAC100000u ||
         network_of(a, 16).address == 0xC0A80000u;
}

bool is_rfc1918(const Network& net) {
  if (net.prefix >= 16 && network_of(net.address, 16).address == 0xC0A80000u) return true;
  if (net.prefix >= 12 && network_of(net.address, 12).address == 0xAC100000u) return true;
  return net.prefix >= 8 && network_of(net.address, 8).address == 0x0A000000u;
}

}  // namespace taluvex::ipv4
