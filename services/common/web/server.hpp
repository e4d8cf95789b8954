// The HTTP engine under an App: a few event threads (epoll, one per core up to four) read and
// write the connections, and handlers run on worker threads while their connection is
// suspended, so a slow or idle client costs a socket and a bounded buffer, never a thread, and
// a handler that waits (a database lock, the coin daemon, a board) never stalls the other
// connections. A route that never blocks (RouteOptions::never_blocks) is answered on the event
// thread that read it.
//
// The limits are the App's Settings: the request head and the body are bounded before and
// while they are read, connections are capped per client address and in all (whichever event
// thread holds them), and a client that stops sending is dropped.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/web/app.hpp"

namespace taluvex::web {

// Where a test may step into the engine: the clock by which a place taken for a connection
// that was accepted but not yet set up lapses, and a call on the polling thread as it sets a
// connection up, before the connection is counted.
struct EngineSeams {
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  std::function<void()> setting_up{};
};

class Server {
 public:
  // The app must outlive the server.
  explicit Server(const App& app, EngineSeams seams = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds host:port (port 0: a free port) with the listen backlog and TCP_NODELAY; false,
  // with a log line, when the address cannot be bound.
  bool bind(const std::string& host, int port);
  // The bound port.
  int port() const;
  // Serves on the bound socket from threads of its own until stop(). Throws
  // std::runtime_error when the engine cannot start.
  void start();
  // Stops accepting, answers requests still waiting for a worker with 503, lets running
  // handlers end, then closes every connection. Also done by the destructor.
  void stop();

 private:
  struct Engine;
  std::unique_ptr<Engine> engine_;
};

// The app served on host:port, "PROGRAM listening on HOST:PORT" logged; nullptr, the reason
// logged, when it cannot listen or serve there.
std::unique_ptr<Server> listen(const App& app, const std::string& host, int port,
                               std::string_view program);

// A server that took all addresses only because its own was not there in time, moved to it
// once it came: stopped, then started there. Where it cannot serve there it serves on all
// addresses again rather than not at all; nullptr when it can do neither.
std::unique_ptr<Server> move_to(std::unique_ptr<Server> server, const App& app,
                                const std::string& host, int port, std::string_view program);

}  // namespace taluvex::web
