// MAC address forms. Neighbour tables, nft and dnsmasq print lower-case colon-separated
// addresses; customers and operators type anything.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace taluvex::mac {

// "aa:bb:cc:dd:ee:ff" from text holding exactly 12 hex digits, whatever else stands between
// them (separators of any kind are dropped); none otherwise.
std::optional<std::string> canonical(std::string_view raw);

// Trimmed (Unicode white space) and ASCII lower-cased, otherwise unchanged: the form stored
// MACs are compared in.
std::string folded(std::string_view raw);

// True for the lower-case form nft keeps: six pairs of hex digits joined by ":".
bool is_canonical(std::string_view mac);

// True for a group (multicast or broadcast) address: the low bit of the first octet set.
// Takes the canonical form; false for anything else.
bool is_group(std::string_view mac);

}  // namespace taluvex::mac
