// The coin link against stand-ins for the daemon's socket: each way the exchange can fail
// gives its own message, and the replies are judged exactly.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

#include "common/access/coin_link.hpp"

namespace coin_link = taluvex::coin_link;
using coin_link::CoinIpcError;

namespace {

// Plays the daemon's end of the Unix socket and checks what the client calls make of it.
// bound_socket puts a fresh socket at the client's path, removing a leftover file first because
// bind fails on an existing one; it does not listen yet, which one test uses to get a refused
// connection. OneShotDaemon builds on it and serves a single exchange from its own thread.
// failure_of turns the outcome of a client call into a message and a cause flag that the tests
// compare.
int bound_socket() {
  std::filesystem::create_directories(std::filesystem::path(coin_link::COIN_SOCKET).parent_path());
  std::filesystem::remove(coin_link::COIN_SOCKET);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, coin_link::COIN_SOCKET, sizeof addr.sun_path - 1);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// Answers one connection with a canned reply (nothing at all when empty) and keeps the
// request it read.
class OneShotDaemon {
 public:
  explicit OneShotDaemon(std::string reply) : fd_(bound_socket()) {
    // Listening starts before the thread does, so a client that connects at once waits in the
    // backlog instead of being refused.
    listen(fd_, 5);
    thread_ = std::thread([this, reply = std::move(reply)] {
      const int conn = accept(fd_, nullptr, nullptr);
      char buf[256];
      const ssize_t n = recv(conn, buf, sizeof buf, 0);
      request_.assign(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
      // MSG_NOSIGNAL makes sending to a client that has already gone return an error; a SIGPIPE
      // would end the whole test program.
      if (!reply.empty()) send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
      close(conn);
    });
  }
  // The join waits for the exchange to finish, so the test must make a call that connects; without
  // one the thread stays in accept. The descriptor is closed only after the thread has stopped
  // using it.
  ~OneShotDaemon() {
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  // Joining first makes sure the thread has stored the request. Call it once at most: a second
  // join on the same thread throws.
  std::string request() {
    thread_.join();
    return request_;
  }

 private:
  int fd_;
  std::thread thread_;
  std::string request_;
};

// The message of the CoinIpcError the call raised, and whether a lower error is its cause.
std::pair<std::string, bool> failure_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const CoinIpcError& e) {
    bool has_cause = false;
    try {
      // Throws just when the error carries a nested one, so reaching the inner handler means there
      // is a cause.
      std::rethrow_if_nested(e);
    } catch (const std::exception&) {
      has_cause = true;
    }
    return {e.what(), has_cause};
  }
  return {"(no error)", false};
}

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.rfind(prefix, 0) == 0;
}

}  // namespace

TEST(CoinLink, UnreachableDaemonGivesItsOwnMessage) {
  std::filesystem::remove(coin_link::COIN_SOCKET);
  auto [missing, missing_cause] = failure_of(coin_link::slot_on);
  EXPECT_TRUE(starts_with(missing, "coin socket not found at /run/taluvex/coin.sock: ")) << missing;
  EXPECT_TRUE(missing_cause);

  close(bound_socket());  // the file stays, nobody listens
  auto [refused, refused_cause] = failure_of([] { coin_link::status(); });
  EXPECT_TRUE(starts_with(refused, "coin daemon refused connection: ")) << refused;
  EXPECT_TRUE(refused_cause);

  const int silent = bound_socket();  // listens, never answers
  // The kernel completes the connection from the backlog without an accept, so the client gets
  // through and then waits for its reply until its timeout.
  listen(silent, 5);
  auto [timed_out, timed_out_cause] = failure_of(coin_link::slot_off);
  EXPECT_EQ(timed_out, "coin daemon timed out: timed out");
  EXPECT_TRUE(timed_out_cause);
  close(silent);
}

TEST(CoinLink, RepliesAreTakenExactly) {
  struct Case {
    const char* operation;
    const char* reply;
    const char* error;  // empty: the call succeeds
  };
  // The line end is optional and is stripped before the comparison, but case matters. Replies are
  // quoted with control characters escaped, and the quotes become double when the text holds a
  // single one. A status object that lacks the counters is refused like text that is no JSON.
  const Case cases[] = {
      {"slot on", "ok\n", ""},
      {"slot off", "ok", ""},
      {"slot on", "err unknown command\n",
       "unexpected response to 'slot on': 'err unknown command'"},
      {"slot off", "OK\n", "unexpected response to 'slot off': 'OK'"},
      {"slot on", "", "unexpected response to 'slot on': ''"},
      {"slot on", "it's\tbad\n", "unexpected response to 'slot on': \"it's\\tbad\""},
      {"status", "", "could not parse status JSON: ''"},
      {"status", "err unknown command\n", "could not parse status JSON: 'err unknown command'"},
      {"status", "{\"slot_on\": true}\n", "could not parse status JSON: '{\"slot_on\": true}'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + " <- " + c.reply);
    OneShotDaemon daemon(c.reply);
    const std::string op = c.operation;
    auto [message, has_cause] = failure_of([&] {
      if (op == "slot on") coin_link::slot_on();
      if (op == "slot off") coin_link::slot_off();
      if (op == "status") coin_link::status();
    });
    EXPECT_EQ(message, *c.error ? c.error : "(no error)");
    // The request is the bare command and a newline, whatever the reply was.
    EXPECT_EQ(daemon.request(), op + "\n");
    if (op == "status" && *c.error) {
      EXPECT_TRUE(has_cause) << "the parse error is kept as the cause";
    }
  }
}

TEST(CoinLink, StatusCarriesTheDaemonsValues) {
  OneShotDaemon daemon("{\"slot_on\": true, \"accepted\": 12, \"rejected\": 3}\n");
  const auto s = coin_link::status();
  EXPECT_TRUE(s.slot_on);
  EXPECT_EQ(s.accepted, 12);
  EXPECT_EQ(s.rejected, 3);
}
