// What the web server's files share and nothing outside them uses: the engine's state and the
// connections and requests it keeps. The only header of ours that includes microhttpd.h.
#pragma once

#include <microhttpd.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/base/log.hpp"
#include "common/web/app.hpp"
#include "common/web/server.hpp"
#include "common/web/worker_pool.hpp"

namespace taluvex::web {

namespace internal {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds WATCH_TICK{500};

std::string address_text(const sockaddr* address, std::uint16_t& port);
// The local end of a connected socket, an IPv4-mapped address in IPv4's spelling; empty when
// the kernel does not say.
std::string local_address_text(int fd, std::uint16_t& port);

// A client address as the per-address cap sees it: IPv4 in its IPv6-mapped form, so that a
// device is one address whichever way it reached a dual-stack socket.
struct Peer {
  std::array<unsigned char, 16> bytes{};
  bool operator==(const Peer&) const = default;
};

struct PeerHash {
  std::size_t operator()(const Peer& peer) const {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(peer.bytes.data()), peer.bytes.size()));
  }
};

// One end of a connection: the address (none for a non-IP socket) and the port, which tell a
// connection from every other one open at the same time.
struct Endpoint {
  std::optional<Peer> peer;
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

Endpoint endpoint_of(const sockaddr* address);

// The address as a device lookup takes it: IPv4 in its own spelling.
std::string peer_text(const Peer& peer);

// Where a connection's place is: one of those under the caps, or one of the door's few over
// it, taken when every other place is held and none may be displaced, by a connection whose
// first request may show it trusted (Settings::trusted). A known device's door place is not
// displaced before its first head is in.
enum class Place { capped, door, known_device };

// Places over the cap, for the operator's connections when every other place is held: a
// browser's few at once, and a few more for a flood to take turns in.
constexpr unsigned DOOR_PLACES = 8;

// Open connections per client address, in all and at the door, whichever polling thread holds
// them.
//
// A place is taken when the connection is accepted and handed to the engine, which may still
// drop it before setting it up (its own limit, a failed allocation) without a word: so the
// place is only reserved until the engine's notice that it has set the connection up claims
// it, and its notice of the close gives it back (the engine pairs those two notices). A
// reservation never claimed is given back after RESERVATION_MAX instead of locking the address
// out for good. On a loaded box the engine's threads can lag well behind the acceptor, so a
// connection whose reservation lapsed may still be set up: it was admitted when accepted and
// is counted again, even where others have taken its place since (the caps are over by it
// for as long as it stays open), rather than cut from a client that did nothing wrong.
class Admission {
 public:
  static constexpr std::chrono::seconds RESERVATION_MAX{30};

  enum class Outcome { taken, address_full, full };

  Admission(unsigned per_address, unsigned total, unsigned door)
      : per_address_(per_address), total_(total), door_(door) {}

  // Which cap the connection is over, with nothing taken then.
  Outcome reserve(const Endpoint& end, Clock::time_point now, Place place = Place::capped);

  // The engine has set the connection up: where its place is (under the caps when its
  // reservation lapsed).
  Place claim(const Endpoint& end);

  // The engine refused the connection at once. A reservation already claimed (the engine set
  // the connection up and closed it again) was given back by the close.
  void cancel(const Endpoint& end);

  void release(const std::optional<Peer>& peer, Place place);
  void expire(Clock::time_point now);

 private:
  struct Reservation {
    Endpoint end;
    Place place;
    Clock::time_point at;
  };

  Outcome take(const std::optional<Peer>& peer, Place place);
  void count(const std::optional<Peer>& peer, Place place);
  void give_back(const std::optional<Peer>& peer, Place place);

  const unsigned per_address_;
  const unsigned total_;
  const unsigned door_;
  std::mutex mutex_;
  // Only addresses with a connection open: an address's entry goes with its last connection.
  std::unordered_map<Peer, unsigned, PeerHash> counts_;
  unsigned open_ = 0;
  unsigned at_door_ = 0;
  // Accepted and not yet set up: a handful at any time (the engine's threads set up what they
  // are handed at once).
  std::vector<Reservation> reserved_;
};

// The devices whose requests were trusted lately, by address and device, the most recent
// first: a connection from one of them is taken for the operator's before its head is in.
class KnownDevices {
 public:
  static constexpr std::size_t MAX = 4;

  // A request from peer was trusted: the device behind it, when the box sees one, is known
  // from now at that address.
  void trusted(const Peer& peer, const DeviceOf& device_of);

  // Whether peer is a known device's address and that device is still the one behind it.
  bool contains(const Peer& peer, const DeviceOf& device_of);

 private:
  struct Known {
    Peer peer;
    std::string device;
  };

  std::mutex mutex_;
  std::vector<Known> known_;
};

// One TCP connection: its place under the caps, and the deadlines of a request's head and body.
struct Connection {
  int fd = -1;
  Endpoint end;
  // Set once as the connection is set up.
  Place place = Place::capped;
  // Where the connection arrived on this machine: read once, handed to each of its requests.
  std::string local_address;
  std::uint16_t local_port = 0;
  // Counted by the connection's polling thread alone.
  unsigned requests = 0;
  // The rest is shared with the watchdog and the acceptor. Its own lock, not the engine's over
  // every connection: the polling threads take it at every request and would contend for one.
  std::mutex state;
  bool waiting_head = true;
  bool first_head_in = false;
  // Since when it has waited for the head it is sending (accepted, or its last request done).
  Clock::time_point waiting_since = Clock::now();
  // Its last request is done and the kernel may still hold some of the answer (a large export
  // read over a weak link): until the answer has all gone, the connection is judged as its
  // reader, never as waiting for a request.
  bool answer_in_socket = false;
  // The engine's idle time-out is lifted from when an answer is queued until the socket holds
  // none of it (the engine counts only its own writes, and the kernel wakes it to write again
  // only once a third of a full send buffer is taken, or never when all is written): the
  // watchdog closes the connection instead once its reader has stopped, or once the answer has
  // drained and no head has begun since. Set back with the next request's head.
  bool idle_lifted = false;
  std::optional<Clock::time_point> drained_at;
  // A new connection's head begins with its first byte; a later one with the first byte that
  // came after the request before it was done, which the watchdog learns from the time since
  // the last byte (a count of bytes at the end of every request would cost a system call).
  bool after_request = false;
  std::optional<Clock::time_point> first_byte;
  // A body under way: since when, and whether it may be displaced (its route is open to
  // anyone). Its bytes are counted by the polling thread as they arrive.
  bool receiving_body = false;
  bool body_displaceable = false;
  Clock::time_point body_since;
  std::atomic<std::uint64_t> body_bytes{0};
  // Since the watchdog found it lagging more than it may behind the minimum rate at which a
  // client takes its answers: a client that reads slowly, or has asked for more than it reads.
  std::optional<Clock::time_point> too_slow_since;
  // What the client had acknowledged at the last look that found answers unread, and when
  // (none while it has nothing left unread), and how many bytes it is behind the minimum rate
  // since the first such look.
  std::optional<std::uint64_t> acked;
  Clock::time_point acked_at;
  std::uint64_t behind = 0;
  bool cut = false;
};

// Since when the connection has held its place for nothing a new one could not have instead:
// waiting for a whole request (its head with its last answer all gone, or the body of a route
// open to anyone), or reading its answers too slowly; none when it may not be displaced (a
// known device's door place before its first head). Asks the kernel whether an answer left in
// the socket has gone since the connection's last look.
std::optional<Clock::time_point> displaceable_since(Connection& conn);

// A streamed body: the reader on the event thread hands out what a worker produced.
struct Stream {
  ContentProvider provider;
  std::string ready;
  std::size_t offset = 0;
  bool done = false;
  bool failed = false;
  std::atomic<bool> suspended{false};
  std::mutex mutex;
};

// One request from its first line to its completion.
struct Exchange {
  MHD_Connection* connection = nullptr;
  // Its connection's state, once the head is in (none for a connection we never counted).
  Connection* conn = nullptr;
  std::string raw_target;
  // Where the engine's copy of the target began, for the NUL check in begin().
  std::uintptr_t raw_target_at = 0;
  std::string version = "-";
  Request request;
  bool started = false;
  bool decoded = false;
  const Route* route = nullptr;
  std::optional<std::filesystem::path> static_file;
  std::uint64_t limit = 0;
  std::uint64_t received = 0;
  bool keep_body = true;
  MHD_PostProcessor* post = nullptr;
  std::shared_ptr<UploadSink> sink;
  // Text parts, their names and file names of an upload's body, so far.
  std::size_t text_bytes = 0;
  bool sink_refused = false;
  bool dispatched = false;
  bool suspended = false;
  // The connection's last request: its answer closes it.
  bool last_on_connection = false;
  std::optional<Response> response;
  std::shared_ptr<Stream> stream;
  int status = 0;

  ~Exchange() {
    if (post != nullptr) MHD_destroy_post_processor(post);
  }
};

}  // namespace internal

struct Server::Engine {
  // The internal types its members take, by short names.
  using Admission = internal::Admission;
  using Clock = internal::Clock;
  using Connection = internal::Connection;
  using Endpoint = internal::Endpoint;
  using Exchange = internal::Exchange;
  using Peer = internal::Peer;
  using Stream = internal::Stream;

  Engine(const App& app_, EngineSeams seams_)
      : app(app_),
        seams(std::move(seams_)),
        settings(app_.settings()),
        log(log::get(settings.logger_name)),
        access(settings.access_logger_name, settings.access_log_queue),
        admission(settings.connections_per_address, settings.connections_max,
                  settings.trusted ? internal::DOOR_PLACES : 0) {}

  const App& app;
  const EngineSeams seams;
  const Settings& settings;
  std::shared_ptr<spdlog::logger> log;
  log::AsyncLogger access;
  Admission admission;
  internal::KnownDevices known_devices;
  int listen_fd = -1;
  int port = 0;
  // Wakes the acceptor to end.
  int wake_fd = -1;
  std::thread acceptor;
  MHD_Daemon* daemon = nullptr;
  std::unique_ptr<WorkerPool> workers;
  std::map<std::string, std::unique_ptr<WorkerPool>> shares;
  // Connections suspended, and requests whose head is in and that have not completed.
  std::atomic<int> suspended{0};
  std::atomic<int> in_flight{0};

  std::mutex connections_mutex;
  std::unordered_set<Connection*> connections;
  std::jthread watchdog;

  // --- engine callbacks: server_callbacks.cpp ---

  static void on_error_log(void* cls, const char* format, va_list args);
  static void on_connection(void* cls, MHD_Connection* connection, void** socket_context,
                            MHD_ConnectionNotificationCode code);
  static void* on_request_line(void* cls, const char* uri, MHD_Connection* connection);
  static MHD_Result on_access(void* cls, MHD_Connection* connection, const char*,
                              const char* method, const char* version, const char* upload_data,
                              size_t* upload_size, void** con_cls);
  static void on_completed(void* cls, MHD_Connection* connection, void** con_cls,
                           MHD_RequestTerminationCode);
  static enum MHD_Result on_post_field(void* cls, MHD_ValueKind, const char* key,
                                       const char* filename, const char* content_type, const char*,
                                       const char* data, uint64_t offset, size_t size);
  static MHD_Result collect_header(void* cls, MHD_ValueKind, const char* key, const char* value);

  // --- request steps: server_requests.cpp ---

  MHD_Result begin(Exchange& x, const char* method, const char* version);
  bool trusted(const Exchange& x);
  static bool body_coming(const Request& head);
  void body_begun(Exchange& x) const;
  static void body_ended(const Exchange& x);
  std::optional<Response> head_refusal(Exchange& x) const;
  MHD_Result receive(Exchange& x, const char* data, size_t* size);
  MHD_Result finish_body(Exchange& x);
  Response answer(Exchange& x, bool run) const;
  Response handle(Exchange& x) const;
  Response busy(Exchange& x) const;
  int rank_of(const Exchange& x) const;
  WorkerPool& pool_of(const Exchange& x);
  void suspend(Exchange& x);

  // --- answers: server_answers.cpp ---

  MHD_Result refuse(Exchange& x, Response response);
  MHD_Result answer_now(Exchange& x, Response response);
  MHD_Result queue(Exchange& x);
  MHD_Result cut(Exchange& x, int status, std::string_view reason);
  void log_access(const Exchange& x);
  static ssize_t read_stream(void* cls, uint64_t, char* buffer, size_t max);
  static void free_stream(void* cls);

  // --- accepting: server_accepting.cpp ---

  void accept_all();
  void hand_over(int fd, const sockaddr_storage& address, socklen_t length);
  Admission::Outcome reserve_at_door(const Endpoint& end);
  bool displace_longest_waiting(bool at_door);

  // --- the deadlines of heads, bodies and unread answers: server_deadlines.cpp ---

  static Connection* connection_of(MHD_Connection* connection);
  unsigned head_arrived(MHD_Connection* connection, Connection* conn) const;
  void await_next_head(MHD_Connection* connection, MHD_RequestTerminationCode code) const;
  void lift_idle_timeout(MHD_Connection* connection, Connection* conn) const;
  static bool lifted_idle_over(const Connection& conn, Clock::time_point now,
                               std::chrono::seconds idle);
  static void set_engine_idle_timeout(MHD_Connection* connection, std::chrono::seconds timeout);
  void watch(const std::stop_token& stop);
  static bool keeps_reading(Connection& conn, Clock::time_point now);
  bool body_too_slow(const Connection& conn, Clock::time_point now) const;
  static void cut_off(Connection& conn);

  struct StreamContext {
    Engine* engine;
    MHD_Connection* connection;
    std::shared_ptr<Stream> stream;
    WorkerPool* pool;
  };
};

}  // namespace taluvex::web
