// The life of one board connection on its own thread: admission, then the read, dispatch and
// write loop until the board quits, goes silent, breaks the framing or the service stops.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "api/db_thread.hpp"
#include "api/login.hpp"
#include "api/wire.hpp"

namespace taluvex::log {
class AsyncLogger;
}

namespace taluvex::api {

inline constexpr std::chrono::seconds CONN_IDLE_TIMEOUT{600};
// From the accept to a successful login, whatever the peer sends meanwhile: a board logs in
// at once, and a connection that does not holds a place the boards may need.
inline constexpr std::chrono::seconds LOGIN_TIME_LIMIT{10};

class Timeout : public std::runtime_error {
 public:
  Timeout() : std::runtime_error("timed out") {}
};

// The service is stopping.
class Stopped : public std::runtime_error {
 public:
  Stopped() : std::runtime_error("stopped") {}
};

// The socket side of a connection. Before login every wait ends at the login deadline; after
// it each receive and each send-all waits up to CONN_IDLE_TIMEOUT. Every wait also ends when
// stop_fd becomes readable.
class SocketIo : public ByteSource {
 public:
  using Clock = std::chrono::steady_clock;
  SocketIo(int fd, int stop_fd, Clock::time_point login_deadline);

  void set_authed(bool authed) { authed_ = authed; }
  std::size_t receive(char* buf, std::size_t n) override;
  // Hands the whole buffer to the kernel, in one call unless its buffer is full.
  void send_all(std::string_view bytes);
  // Waits for the stop event; true when it came within limit.
  bool wait_stop(std::chrono::milliseconds limit) const;

 private:
  Clock::time_point deadline() const;
  void wait_ready(short events) const;

  int fd_;
  int stop_fd_;
  Clock::time_point login_deadline_;
  bool authed_ = false;
};

struct Connection {
  int fd = -1;
  std::string peer;  // the client's address, "?" when unknown
  SocketIo::Clock::time_point accepted_at;
};

// What every connection of a server shares.
struct ConnectionContext {
  int stop_fd = -1;  // readable once the service stops
  LoginThrottle& throttle;
  DbThread& db;
  std::function<void()> logged_in;  // told at the connection's login
  log::AsyncLogger& lines;          // the peers' spells (peer_line)
};

// Serves the connection until it ends; never throws. The caller closes the socket.
void serve_connection(const Connection& conn, const ConnectionContext& context);

}  // namespace taluvex::api
