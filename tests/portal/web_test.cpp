// The portal's HTTP frame on a real socket: what keeps a pool of threads serving many polling
// devices (no kept connections, no wait for a delayed acknowledgement, a backlog for bursts).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "common/base/command.hpp"
#include "portal/web.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
namespace web = taluvex::portal::web;

namespace {

constexpr int PORT = 18090;

// TCP_NODELAY of this process's socket whose peer has port peer_port, or -1 when none has.
int nodelay_of_peer(int peer_port) {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
        peer.sin_family != AF_INET || ntohs(peer.sin_port) != peer_port) {
      continue;
    }
    int on = 0;
    socklen_t on_len = sizeof on;
    if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &on_len) == 0) return on;
  }
  return -1;
}

// A keep-alive request and everything until the server closes (empty when it never does).
std::string kept_request(const std::string& path) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(PORT);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  std::string in;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    const std::string out = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    char buffer[4096];
    pollfd p{fd, POLLIN, 0};
    bool closed = false;
    while (!closed && poll(&p, 1, 10000) > 0) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      closed = n <= 0;
      if (n > 0) in.append(buffer, static_cast<std::size_t>(n));
    }
    if (!closed) in.clear();
  }
  close(fd);
  return in;
}

TEST(Web, EveryAnswerClosesItsConnectionWithoutNagleAndBurstsFindABacklog) {
  web::App app(taluvex::portal::Paths{});
  app.get("/nodelay", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::to_string(nodelay_of_peer(req.remote_port)), "text/plain");
  });
  ASSERT_TRUE(app.bind("127.0.0.1", PORT));
  std::thread serving([&] { app.server().listen_after_bind(); });

  const std::string reply = kept_request("/nodelay");
  ASSERT_FALSE(reply.empty()) << "the server kept the connection open";
  EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\n1")) << reply;

  // The listening socket's backlog is ss's Send-Q.
  const auto listening =
      taluvex::command::run({"ss", "-Hltn", "sport = :" + std::to_string(PORT)});
  ASSERT_TRUE(listening.ok()) << listening.message();
  std::istringstream columns(listening.out);
  std::string state, recv_q, send_q;
  columns >> state >> recv_q >> send_q;
  EXPECT_EQ(send_q, std::to_string(web::LISTEN_BACKLOG)) << listening.out;

  app.server().stop();
  serving.join();
}

}  // namespace
