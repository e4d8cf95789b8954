// SHA-256 (FIPS 180-4) of a whole message, for identifiers derived from hardware values. Not
// for secrets: passwords go through the admin's scrypt.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace taluvex::sha256 {

using Digest = std::array<std::uint8_t, 32>;

Digest digest(std::string_view message);
// The digest as 64 lower-case hex digits.
std::string hex(std::string_view message);

}  // namespace taluvex::sha256
