// The boards' HTTP client against a board that lies about its chunk sizes: a size that would
// wrap the body's count past the bound is refused at once, never read towards.
#include "common/base/http_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>
#include <thread>

#include "common/base/unix_socket.hpp"

namespace http = taluvex::http_client;
namespace sock = taluvex::unix_socket;
using namespace std::chrono_literals;

namespace {

// A board on 127.0.0.1 that answers one request with the reply given, then keeps the
// connection open (sending nothing) until the client closes it or 30 s pass.
class StallingBoard {
 public:
  explicit StallingBoard(std::string reply) : listener_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listener_.get(), 1) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&at), &length) != 0) {
      throw std::runtime_error("no listening socket");
    }
    port_ = ntohs(at.sin_port);
    serving_ = std::thread([this, reply = std::move(reply)] {
      const sock::Fd peer(::accept(listener_.get(), nullptr, nullptr));
      if (peer.get() < 0) return;
      std::string request;
      while (request.find("\r\n\r\n") == std::string::npos) {
        char buf[1024];
        const ssize_t n = ::recv(peer.get(), buf, sizeof buf, 0);
        if (n <= 0) return;
        request.append(buf, static_cast<std::size_t>(n));
      }
      sock::send_all(peer.get(), reply);
      pollfd closed{peer.get(), POLLIN, 0};
      ::poll(&closed, 1, 30'000);
    });
  }
  ~StallingBoard() { serving_.join(); }
  StallingBoard(const StallingBoard&) = delete;
  StallingBoard& operator=(const StallingBoard&) = delete;

  int port() const { return port_; }

 private:
  sock::Fd listener_;
  int port_ = 0;
  std::thread serving_;
};

}  // namespace

TEST(HttpClient, AChunkSizeThatWouldWrapTheBodyCountIsRefusedAtOnce) {
  // 10 bytes, then a chunk of 2^64 - 6 bytes: 10 + that is 4 once wrapped, under the bound.
  StallingBoard board(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
      "a\r\n0123456789\r\nfffffffffffffffa\r\n");
  http::Request request;
  request.address = "127.0.0.1";
  request.port = board.port();
  request.path = "/api/status";
  // Far longer than the test may take: a client that reads on waits for it and says so.
  request.timeout = 20s;
  request.body_max_bytes = 64;
  try {
    http::send(request);
    FAIL() << "a body over its bound was taken";
  } catch (const http::Error& e) {
    EXPECT_STREQ(e.what(), "reply body over 64 bytes");
  }
}
