// Bytes from the kernel's secure random source (getrandom), for voucher codes, identifiers,
// salts and session ids.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace taluvex::secure_random {

// Fills out whole, waiting at early boot until the kernel's pool is ready. Throws
// std::runtime_error("secure random source failed") when the source fails.
void fill(std::span<unsigned char> out);
// n fresh bytes; throws as fill does.
std::vector<unsigned char> bytes(std::size_t n);

}  // namespace taluvex::secure_random
