// The boards' HTTP client against a board that lies about its chunk sizes (a size that would
// wrap the body's count past the bound is refused at once, never read towards) and one that
// goes silent inside its reply (the whole exchange's bound ends the read under way).
#include "common/base/http_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/base/unix_socket.hpp"

namespace http = taluvex::http_client;
namespace sock = taluvex::unix_socket;
using namespace std::chrono_literals;

namespace {

// A board on 127.0.0.1 that answers one request with the reply given, then keeps the
// connection open (sending nothing) until the client closes it or `hold` passes, and closes it.
class StallingBoard {
 public:
  explicit StallingBoard(std::string reply, std::chrono::milliseconds hold = 30s)
      : listener_(::socket(AF_INET, SOCK_STREAM, 0)) {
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
    serving_ = std::thread([this, reply = std::move(reply), hold] {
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
      ::poll(&closed, 1, static_cast<int>(hold.count()));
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

// A status request to the board, reading at most 64 bytes of body, with a time-out for each
// call far longer than the test may take: a client that reads on waits for it and says so.
http::Request status_request(const StallingBoard& board) {
  http::Request request;
  request.address = "127.0.0.1";
  request.port = board.port();
  request.path = "/api/status";
  request.timeout = 20s;
  request.body_max_bytes = 64;
  return request;
}

// Why the client refused the reply ("" when it took it).
std::string refusal(const http::Request& request) {
  try {
    http::send(request);
  } catch (const http::Error& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(HttpClient, AChunkSizeThatWouldWrapTheBodyCountIsRefusedAtOnce) {
  // 10 bytes, then a chunk of 2^64 - 6 bytes: 10 + that is 4 once wrapped, under the bound.
  StallingBoard board(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
      "a\r\n0123456789\r\nfffffffffffffffa\r\n");
  EXPECT_EQ(refusal(status_request(board)), "reply body over 64 bytes");
}

// The bound on the whole exchange also shortens the read under way: a board gone silent in
// the middle of its head is left when the bound runs out, not when the read's own (far longer)
// time-out would, nor when the board closes the connection at last.
TEST(HttpClient, TheWholeExchangeBoundEndsTheReadUnderWay) {
  StallingBoard board("HTTP/1.1 200 OK\r\nContent-Type: appl", 8s);
  http::Request request = status_request(board);
  request.total_timeout = 1s;
  EXPECT_EQ(refusal(request), "read timed out");
}
