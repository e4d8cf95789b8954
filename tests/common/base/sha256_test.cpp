// SHA-256 of a whole message: the published vectors, and every length around the padding's
// block boundaries against OpenSSL's digest of the same bytes.
#include "common/base/sha256.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <span>
#include <string>

#include "common/base/text.hpp"

namespace sha256 = taluvex::sha256;

namespace {

std::string openssl_hex(const std::string& message) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EXPECT_EQ(
      EVP_Digest(message.data(), message.size(), digest.data(), &length, EVP_sha256(), nullptr), 1);
  return taluvex::text::lower_hex(std::span(digest.data(), length));
}

}  // namespace

TEST(Sha256, PublishedVectorsAndEveryLengthAcrossTheBlockBoundaries) {
  const struct {
    std::string message;
    const char* hex;
  } vectors[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 448 bits: the padding no longer fits the block and takes a second one.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& v : vectors) {
    EXPECT_EQ(sha256::hex(v.message), v.hex) << v.message.size() << " bytes";
  }

  // 55 bytes is the longest rest that takes its padding in the same block, 56 the shortest
  // that needs another; 64 and 128 are whole blocks, 119 and 120 the same edge one block on.
  std::string message;
  for (int length = 0; length <= 200; ++length) {
    EXPECT_EQ(sha256::hex(message), openssl_hex(message)) << length << " bytes";
    message += static_cast<char>('a' + length % 26);
  }
  // Every byte value, the high bit set included.
  for (int b = 0; b < 256; ++b) message += static_cast<char>(b);
  EXPECT_EQ(sha256::hex(message), openssl_hex(message));
}
