// The address checks of the admin's WAN forms (the system page and the setup wizard's WAN
// step), on the strict parser, so that what passes here is what nmcli takes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace taluvex::admin::ipv4_forms {

// A canonical dotted quad: four fields 0-255, no leading zero, nothing around it.
bool is_valid_ipv4(std::string_view text);

// An interface address: a dotted quad, "/", then a prefix length 0-32, a netmask or a host
// mask. Host bits may be set. Without "/" it is false.
bool is_valid_ipv4_cidr(std::string_view text);

// The same text as address/prefix ("192.168.1.100/255.255.255.0" → "192.168.1.100/24"),
// which is the only form nmcli takes; nothing when the check above fails (a mask that is not
// contiguous among them).
std::optional<std::string> normalise_cidr(std::string_view text);

// Whether one host could hold the address on a network of that prefix: none of 0.0.0.0/8,
// 127.0.0.0/8, multicast or 240.0.0.0/4 (the broadcast 255.255.255.255 among them), and up to
// /30 neither the network's own address nor its broadcast.
bool is_usable_host(std::uint32_t address, int prefix);

}  // namespace taluvex::admin::ipv4_forms
