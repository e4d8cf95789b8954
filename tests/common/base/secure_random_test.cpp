// The kernel's random bytes: every byte of the buffer is filled, even when a signal cuts a
// large request short.
#include "common/base/secure_random.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace secure_random = taluvex::secure_random;

namespace {

void ignore(int /*signal*/) {}

// A part never written stays zero: no 64-byte stretch of random bytes is (2^-512).
bool has_zero_stretch(const std::vector<unsigned char>& bytes) {
  for (std::size_t at = 0; at + 64 <= bytes.size(); at += 64) {
    if (std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    bytes.begin() + static_cast<std::ptrdiff_t>(at + 64),
                    [](unsigned char b) { return b == 0; })) {
      return true;
    }
  }
  return false;
}

}  // namespace

TEST(SecureRandom, FillsTheWholeBufferWhenSignalsCutTheCall) {
  EXPECT_TRUE(secure_random::bytes(0).empty());

  // A handler without SA_RESTART: a timer firing every millisecond ends large reads early.
  struct sigaction action {};
  action.sa_handler = ignore;
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
  const itimerval every_ms{{0, 1000}, {0, 1000}};
  ASSERT_EQ(setitimer(ITIMER_REAL, &every_ms, nullptr), 0);
  for (int round = 0; round < 4; ++round) {
    const std::vector<unsigned char> bytes = secure_random::bytes(8 << 20);
    ASSERT_EQ(bytes.size(), std::size_t{8} << 20);
    EXPECT_FALSE(has_zero_stretch(bytes)) << "round " << round;
  }
  const itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &previous, nullptr);
}
