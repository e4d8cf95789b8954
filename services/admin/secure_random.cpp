/*
 * Fills a new buffer through OpenSSL's RAND_bytes and throws unless that reports success; zero
 * bytes gives an empty vector.
 */
#include "admin/secure_random.hpp"

#include <openssl/rand.h>

#include <stdexcept>

namespace taluvex::admin::secure_random {

std::vector<unsigned char> bytes(std::size_t n) {
  std::vector<unsigned char> out(n);
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    throw std::runtime_error("secure random source failed");
  }
  return out;
}

}  // namespace taluvex::admin::secure_random
