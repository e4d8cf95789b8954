// The line protocol's socket plumbing on a real socket pair: whole sends, bounded receives
// with broken UTF-8 replaced, the time-out as EAGAIN, and the address of a path.
#include "common/base/unix_socket.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

namespace sock = taluvex::unix_socket;
using namespace std::chrono_literals;

namespace {

// A stream pair keeps no message borders, which the split receive below relies on. The check is an
// EXPECT because an ASSERT returns without a value and cannot stand in a function that returns
// one.
std::array<int, 2> socket_pair() {
  std::array<int, 2> fds{-1, -1};
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds.data()), 0);
  return fds;
}

struct Pair {
  // Delegates so that socket_pair runs once and both members take their ends from the same array.
  Pair() : Pair(socket_pair()) {}
  explicit Pair(std::array<int, 2> fds) : a(fds[0]), b(fds[1]) {}
  sock::Fd a;
  sock::Fd b;
};

}  // namespace

TEST(UnixSocket, SendsWholeAndReceivesAtMostTheLimitAsValidUtf8) {
  Pair p;
  sock::send_all(p.a.get(), "status\n");
  EXPECT_EQ(sock::receive_once(p.b.get(), 1024), "status\n");
  sock::send_all(p.a.get(), "abcdef");
  // The two bytes over the limit stay in the kernel's buffer, and the next receive gets them.
  EXPECT_EQ(sock::receive_once(p.b.get(), 4), "abcd");
  EXPECT_EQ(sock::receive_once(p.b.get(), 4), "ef");
  sock::send_all(p.a.get(), std::string("ok\xff", 3));
  // The stray byte becomes U+FFFD, three bytes in UTF-8, so the result can be longer than what was
  // received.
  EXPECT_EQ(sock::receive_once(p.b.get(), 16), "ok\uFFFD");
  // An empty result means the peer closed; a time-out throws instead, so callers can tell the two
  // apart.
  p.a.reset();
  EXPECT_EQ(sock::receive_once(p.b.get(), 16), "") << "the peer closed";
}

TEST(UnixSocket, TimeOutIsEagain) {
  Pair p;
  // Without this the receive would block for good, as nothing is ever sent.
  sock::set_timeouts(p.b.get(), 50ms);
  try {
    sock::receive_once(p.b.get(), 16);
    ADD_FAILURE() << "nothing was sent";
  } catch (const std::system_error& e) {
    EXPECT_TRUE(sock::is_timeout(e)) << e.what();
    EXPECT_STREQ(e.what(), "recv: Resource temporarily unavailable");
  }
  p.b.reset();
  // The send has to report the closed peer as an error: a SIGPIPE at its default would end the
  // whole test program.
  EXPECT_THROW(sock::send_all(p.a.get(), "x"), std::system_error) << "no peer";
}

TEST(UnixSocket, AddressOfAPath) {
  const sockaddr_un addr = sock::address("/run/taluvex/coin.sock");
  EXPECT_EQ(addr.sun_family, AF_UNIX);
  EXPECT_STREQ(addr.sun_path, "/run/taluvex/coin.sock");
  const sockaddr_un cut = sock::address(std::string(200, 'x'));
  // A path too long for the field is cut, leaving room for the closing NUL.
  EXPECT_EQ(std::strlen(cut.sun_path), sizeof cut.sun_path - 1);
}

// A 32-bit time_t (armhf) cannot hold 2^32 + 1 seconds: cut to 32 bits it would be one second.
TEST(UnixSocket, TimeOutAsTimevalNeverWraps) {
  // With a 64-bit time_t the big case passes unchanged with 0 us; with a 32-bit one it stops at
  // 2147483647 s and 999'999 us. Negative times become zero.
  constexpr std::int64_t longest = std::numeric_limits<time_t>::max();
  constexpr std::int64_t past_32_bits = (std::int64_t{1} << 32) + 1;
  const struct {
    std::chrono::microseconds timeout;
    std::int64_t sec;
    std::int64_t usec;
  } cases[] = {
      {1500ms, 1, 500'000},
      {0ms, 0, 0},
      {-3s, 0, 0},
      {std::chrono::seconds(past_32_bits), std::min(past_32_bits, longest),
       past_32_bits > longest ? 999'999 : 0},
  };
  for (const auto& c : cases) {
    const timeval tv = sock::to_timeval(c.timeout);
    EXPECT_EQ(tv.tv_sec, c.sec) << c.timeout.count() << " us";
    EXPECT_EQ(tv.tv_usec, c.usec) << c.timeout.count() << " us";
  }
}
