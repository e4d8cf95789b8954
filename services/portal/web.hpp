// The portal's HTTP frame: the server with its pool, keep-alive, time-out and payload
// settings, the static mount, one access line per request, one answer for a failed handler,
// and the method rules a customer device meets: GET and POST only (HEAD only for static
// files), a POST only where a POST route is. Feature files add their routes through App.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "portal/answer.hpp"
#include "portal/identity.hpp"
#include "portal/portal.hpp"

namespace taluvex::portal::web {

// The server gives each connection a thread until it closes, and a kept connection holds its
// thread while idle: pages polled every second or two by many devices would take the whole pool.
// So every answer closes its connection (a connection on the LAN costs a fraction of a
// millisecond), and a connection holds a thread only while it brings its request and is
// answered; a device that connects and sends nothing is dropped after KEEP_ALIVE_IDLE. A
// quarter of the threads may wait on sub-vendo boards (see relay.hpp).
inline constexpr std::size_t THREADS = 32;
inline constexpr std::size_t KEEP_ALIVE_MAX_REQUESTS = 1;
inline constexpr std::chrono::seconds KEEP_ALIVE_IDLE{1};
// Every request is a new connection, and a page's devices come in bursts: the server's own
// backlog of 5 would drop the burst's SYNs, which the devices send again only a second later.
inline constexpr int LISTEN_BACKLOG = 1024;
inline constexpr std::chrono::seconds IO_TIMEOUT{5};
inline constexpr std::size_t PAYLOAD_MAX_BYTES = std::size_t{16} * 1024;

using Handler = httplib::Server::Handler;

class App {
 public:
  // Mounts paths.static_dir under /static/ when it exists now, for the life of the server.
  explicit App(Paths paths);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const Paths& paths() const { return paths_; }
  bool has_static() const { return has_static_; }

  // Routes by full path (an ECMAScript regular expression matched against the decoded path),
  // first registered first served.
  void get(const std::string& path_pattern, Handler handler);
  void post(const std::string& path_pattern, Handler handler);
  // The last route: every GET no other route takes. Registers the method answers too, so
  // it comes after every POST route.
  void finish(Handler catch_all);

  // Binds and listens with LISTEN_BACKLOG; false when the address cannot be bound.
  bool bind(const std::string& host, int port);

  httplib::Server& server() { return server_; }

 private:
  Paths paths_;
  bool has_static_ = false;
  httplib::Server server_;
  int listen_fd_ = -1;
};

// The request's client: its TCP peer, whatever its headers say.
Client client_of(const httplib::Request& req);

// 302 with the location (a path of ours) and an empty body.
void redirect(httplib::Response& res, const char* location);
void send(httplib::Response& res, const JsonAnswer& answer);

// The text with control characters written as \xNN, for request paths in log lines.
std::string printable(std::string_view text);

}  // namespace taluvex::portal::web
