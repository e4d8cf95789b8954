// The routes of one web service and the rules every request meets before its handler:
// routes tried in registration order (first match wins), GET and POST only, HEAD only for
// the static mount, one answer for a handler that fails. The Server (server.hpp) brings
// requests here; tests may call handle() directly.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/web/request.hpp"
#include "common/web/response.hpp"

namespace taluvex::web {

class OwnNames;

using Handler = std::function<Response(Request&)>;
// Runs around a route's handler (a binder, a session rule, a gate): calls next to go on, or
// answers itself to stop there.
using Middleware = std::function<Response(Request&, const Handler& next)>;
// Makes the upload sink of one request, from its head.
using UploadSinkFactory = std::function<std::shared_ptr<UploadSink>(const Request& head)>;
// Decides from a request's head alone whether it may go on: none to go on, or the answer that
// ends it before any of its body is read or kept. Runs on the thread that read the head, so it
// must answer at once (no database, file, command or wait).
using HeadRule = std::function<std::optional<Response>(const Request& head)>;
// The device (its MAC) behind a client's address as the neighbour table has it; none where the
// box sees none. Must answer at once: no command.
using DeviceOf = std::function<std::optional<std::string>(const std::string& address)>;

// What a device on the LAN may hold of the server. Every limit bounds memory or threads.
struct Settings {
  // The service's logger (failures) and its access logger (a line per request, at INFO only a
  // client's first in a spell: log::AsyncLogger).
  std::string logger_name{};
  std::string access_logger_name{};
  // Request line and headers together; beyond: 431 and the connection closes.
  std::size_t head_max_bytes = std::size_t{16} * 1024;
  // Decoded path; beyond: 414.
  std::size_t path_max_bytes = 2048;
  // A route's body unless it sets its own; beyond: 413, before or while it is read.
  std::size_t body_max_bytes = std::size_t{16} * 1024;
  unsigned connections_per_address = 16;
  unsigned connections_max = 1024;
  // Closed after this long without a byte either way (not while its handler runs).
  std::chrono::seconds idle_timeout{5};
  // Requests one kept connection carries; the answer to the last says it closes (0: no limit).
  unsigned keep_alive_max_requests = 0;
  // Closed when a request head is not whole this long after its first byte.
  std::chrono::seconds head_timeout{10};
  // A body must come at this many bytes a second on average, judged from head_timeout after
  // its head on: one trickled below it is closed, however often a byte renews the idle time.
  std::size_t body_min_rate = 1024;
  int listen_backlog = 1024;
  // Handlers running at once, and requests waiting for a worker (beyond: 503). Workers start
  // as requests wait for one and end when idle: the cap costs nothing until it is reached.
  std::size_t workers = 16;
  std::size_t queue_max = 1024;
  // Where a request waits for one of those workers, as WorkerShare::rank (none: in the order
  // they came). Runs on the thread that read the request: it must answer at once.
  std::function<int(const Request&)> rank{};
  // Access lines waiting for the log thread; beyond, new ones are dropped and counted.
  std::size_t access_log_queue = 1024;
  // A request whose Host names anything but this machine (one of its addresses, its host name
  // or localhost) is answered 421 before routing: a page of another site that a browser was
  // made to send here by rebinding its name never reaches a route. For a service whose clients
  // may name any site (a captive portal), leave it off.
  bool own_host_only = false;
  // With connections_max open, a new connection displaces the open one that has longest held
  // its place for nothing: waiting for a whole request (a slow or idle client, or one still
  // sending the body of a route open to anyone), or leaving its answers unread (a slow reader,
  // or one that asked for more than it reads), instead of being refused.
  bool displace_waiting_heads = false;
  // Whether a request's head shows a client the service trusts (the admin's operator). With it,
  // a connection that finds every place held and none to displace (readers still inside the
  // span they are judged over, say) is not closed at once: it takes one of a few places over
  // the cap, the door's, which it keeps when its first request is trusted and gives up with a
  // 503 otherwise; with the door full, it displaces the door's connection that has longest held
  // its place for nothing. Runs on the thread that read the head: it must answer at once.
  std::function<bool(const Request& head)> trusted{};
  // With trusted: the devices whose requests were trusted lately are known by address and
  // device, and a connection from one of them takes a door place that no newer connection
  // displaces before its first head is in, so that a flood of connections from other
  // addresses cannot keep the operator's own device out.
  DeviceOf device_of{};
};

// A smaller set of workers for routes that wait on something slow (a sub-vendo board), so
// that they can never take the workers of every other route.
struct WorkerShare {
  std::size_t workers = 1;
  std::size_t queue_max = 1;
  // A request that waited longer than this for a worker gets `busy` instead (zero: no limit).
  std::chrono::milliseconds max_wait{0};
  // The answer when the share's queue is full or the wait ran out.
  Handler busy{};
  // Where a request waits in the share's queue (none: in the order they came): behind every
  // request of its rank or a lower one, and with the queue full in the place of the newest of
  // a higher rank, which gets `busy`. A negative rank waits for a worker however long it
  // takes (max_wait does not apply): for the few requests that must never be turned away once
  // ahead of all others. Runs on the thread that read the request: it must answer at once.
  std::function<int(const Request&)> rank{};
};

struct RouteOptions {
  // The body limit of this route (none: the Settings').
  std::optional<std::size_t> body_max_bytes{};
  // False: a chunked body is refused with 411 (the length must be known up front).
  bool chunked_body = true;
  // The worker share the handler runs on (empty: the server's own workers).
  std::string share{};
  // Multipart file parts stream to a sink of this factory's and the body is not kept; the text
  // parts of such a body are capped at UPLOAD_TEXT_MAX_BYTES in all (beyond: 413).
  UploadSinkFactory upload{};
  // Checked once the head is in, before the sink is made or any of the body read.
  HeadRule head{};
  // The head rule lets only a signed-in client on: a body still arriving for the route is its,
  // and is never displaced for a new connection (displace_waiting_heads).
  bool signed_in = false;
  // Run around the handler, the first outermost.
  std::vector<Middleware> around{};
  // The handler makes its answer from the request alone, at once: no database, file, command,
  // lock, socket or synchronous log line. It runs on the polling thread that read the request
  // instead of being handed to a worker; a handler that can wait must never set this, as it
  // would hold every connection of that thread while it waits.
  bool never_blocks = false;
};

// The text parts (names and values) and file names an upload route's body may carry in all.
inline constexpr std::size_t UPLOAD_TEXT_MAX_BYTES = 4096;

struct Route {
  std::string method;
  std::string pattern;
  Handler handler;
  RouteOptions options;
};

// Where a request goes, decided from its head alone.
struct Resolution {
  // A route of the table, or none for the static mount or a refusal.
  const Route* route = nullptr;
  Fields params;
  // A static file's path inside the mount.
  std::optional<std::filesystem::path> static_file;
  // An answer given before the body is read (400, 404, 405, 414).
  std::optional<Response> refusal;
};

class App {
 public:
  explicit App(Settings settings);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const Settings& settings() const { return settings_; }

  // Serves the files of dir under prefix ("/static") when dir exists now, for the life of the
  // app; no path leaves dir. Checked before every route. False when dir does not exist.
  bool mount_static(const std::string& prefix, const std::filesystem::path& dir);
  bool has_static() const { return static_dir_.has_value(); }

  // A pattern is matched against the path as sent, segment by segment, each segment decoded
  // after it was cut out, so that an encoded "/" (%2F) stays inside its segment: a literal
  // segment exactly, "{name}" one whole non-empty segment (bound as a parameter), and a last
  // "{name:path}" the rest of the path, slashes included (possibly empty). Throws
  // std::invalid_argument on any other use of braces.
  void get(const std::string& pattern, Handler handler, RouteOptions options = {});
  void post(const std::string& pattern, Handler handler, RouteOptions options = {});
  void add_share(const std::string& name, WorkerShare share);
  const std::map<std::string, WorkerShare>& shares() const { return shares_; }

  // raw_path: the request target's path as sent, still percent-encoded.
  Resolution resolve(std::string_view method, std::string_view raw_path) const;
  // Runs the route's middleware and handler; a failure is logged and answered 500 without its
  // text.
  Response run(const Route& route, Request& request) const;
  // The whole of one request, in-process: resolve (the raw path, or the path when no raw path
  // is given), the Host and head rules, then run or serve the static file.
  Response handle(Request& request) const;
  // The answer to a request whose Host is not this machine's (own_host_only), or none.
  std::optional<Response> foreign_host(const Request& head) const;
  // A static file's answer (404 when it cannot be read as a regular file).
  Response serve_static(const std::filesystem::path& file) const;

  std::size_t body_limit(const Route& route) const;

 private:
  struct Segment {
    std::string literal;
    std::string param;
    bool rest = false;
  };
  struct CompiledRoute {
    Route route;
    std::vector<Segment> segments;
  };
  void add(std::string method, const std::string& pattern, Handler handler,
           RouteOptions options);
  static bool match(const std::vector<Segment>& segments, std::string_view raw_path,
                    Fields& params);

  Settings settings_;
  std::optional<std::string> static_prefix_;
  std::optional<std::filesystem::path> static_dir_;
  std::vector<CompiledRoute> routes_;
  std::map<std::string, WorkerShare> shares_;
  std::unique_ptr<OwnNames> own_names_;
};

// The text with control characters written as \xNN, for request paths in log lines.
std::string printable(std::string_view text);

}  // namespace taluvex::web
