// Bytes from the system's secure random source, for salts and session ids.
#pragma once

#include <cstddef>
#include <vector>

namespace taluvex::admin::secure_random {

// Throws std::runtime_error when the source fails.
std::vector<unsigned char> bytes(std::size_t n);

}  // namespace taluvex::admin::secure_random
