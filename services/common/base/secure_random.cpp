#include "common/base/secure_random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

namespace taluvex::secure_random {

void fill(std::span<unsigned char> out) {
  // A request over 256 bytes may come back short, and a signal may cut a wait for the pool:
  // both ask again for what is still missing.
  while (!out.empty()) {
    const ssize_t got = getrandom(out.data(), out.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("secure random source failed");
    }
    out = out.subspan(static_cast<std::size_t>(got));
  }
}

std::vector<unsigned char> bytes(std::size_t n) {
  std::vector<unsigned char> out(n);
  fill(out);
  return out;
}

}  // namespace taluvex::secure_random
