// libmicrohttpd in its event-driven mode: a few internal threads poll the connections with
// epoll, each its own share; a request whose head and body are in is handed to a worker while
// its connection is suspended, and resumed with the answer, unless its route never blocks and
// is answered on the spot. No other file of ours includes microhttpd.h.
//
// Connections are accepted here, by one thread, and handed to the engine's threads in turn:
// the engine would count an address's connections per polling thread (and split the overall
// cap between them), and its threads, each accepting for itself, would take one address's
// connections in no sure order. Counted in the order they came, the connection refused is a
// client's last, not one it opened earlier and may already have sent a request on.
#include "common/web/server.hpp"

#include <arpa/inet.h>
#include <linux/tcp.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/base/fmt.hpp"
#include "common/base/log.hpp"
#include "common/base/text.hpp"
#include "common/web/worker_pool.hpp"

namespace taluvex::web {

namespace {

using Clock = std::chrono::steady_clock;

// Room for the boundary and the part headers of a multipart body.
constexpr std::size_t POST_BUFFER_BYTES = 4096;
constexpr std::size_t STREAM_BLOCK_BYTES = std::size_t{32} * 1024;
constexpr std::chrono::milliseconds WATCH_TICK{500};
// How long stop() waits for answers under way to go out before closing every connection.
constexpr std::chrono::seconds STOP_DRAIN{10};
// How long the acceptor waits before it tries again when the process is out of descriptors.
constexpr std::chrono::milliseconds STARVED_PAUSE{100};
// Polling threads: one per core up to this. A board has one to four cores; on a larger machine
// more would mostly take cores from the workers and the box's other services.
constexpr unsigned POLLING_THREADS_MAX = 4;

unsigned polling_threads() {
  return std::clamp(std::thread::hardware_concurrency(), 1U, POLLING_THREADS_MAX);
}

// The kernel tells the time since a socket's last byte in its own clock ticks (up to 10 ms):
// a byte within this of a request's end is taken for that request's own.
constexpr std::chrono::milliseconds RECEIVE_CLOCK_SLACK{20};

// What the kernel has taken in on a socket, read or not: how many bytes, and how long ago the
// last of them came.
struct Received {
  std::uint64_t bytes = 0;
  std::chrono::milliseconds since_last{0};
};

std::optional<Received> received(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
  return Received{info.tcpi_bytes_received, std::chrono::milliseconds{info.tcpi_last_data_recv}};
}

// Bytes of its answers the kernel still holds for the client: not yet sent, or sent and not yet
// acknowledged. A client on the LAN that reads takes them within milliseconds; one on a weak
// Wi-Fi link taking a large answer leaves some at every look, reading all the while.
std::size_t unread(int fd) {
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  return static_cast<std::size_t>(queued);
}

// Bytes of its answers the client has acknowledged so far; none when the kernel does not say
// (qemu-user hands back only the first bytes of TCP_INFO), and no progress is known then.
std::optional<std::uint64_t> acknowledged(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
  if (length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
    return std::nullopt;
  }
  return info.tcpi_bytes_acked;
}

// A client taking its answers at this rate or faster is reading them, however much it leaves
// unread at each look: a phone at the edge of the Wi-Fi takes a large export faster, while a
// client that holds its place by reading a few bytes now and then stays below it.
constexpr std::uint64_t ANSWER_MIN_RATE = std::uint64_t{8} * 1024;

std::string address_text(const sockaddr* address, std::uint16_t& port) {
  char buffer[INET6_ADDRSTRLEN] = {};
  if (address == nullptr) return {};
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    port = ntohs(in->sin_port);
    return inet_ntop(AF_INET, &in->sin_addr, buffer, sizeof buffer) ? buffer : "";
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    port = ntohs(in6->sin6_port);
    return inet_ntop(AF_INET6, &in6->sin6_addr, buffer, sizeof buffer) ? buffer : "";
  }
  return {};
}

std::string media_type(const std::optional<std::string>& content_type) {
  if (!content_type) return {};
  const std::string_view value(*content_type);
  return text::lower(text::strip(value.substr(0, value.find(';'))));
}

std::optional<std::uint64_t> parse_length(const std::string& value) {
  std::uint64_t length = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return length;
}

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

Endpoint endpoint_of(const sockaddr* address) {
  Endpoint end;
  if (address == nullptr) return end;
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    Peer& peer = end.peer.emplace();
    peer.bytes[10] = 0xff;
    peer.bytes[11] = 0xff;
    std::memcpy(peer.bytes.data() + 12, &in->sin_addr, 4);
    end.port = ntohs(in->sin_port);
  } else if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    std::memcpy(end.peer.emplace().bytes.data(), &in6->sin6_addr, 16);
    end.port = ntohs(in6->sin6_port);
  }
  return end;
}

// Open connections per client address and in all, whichever polling thread holds them.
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

  Admission(unsigned per_address, unsigned total) : per_address_(per_address), total_(total) {}

  // Which cap the connection is over, with nothing taken then.
  Outcome reserve(const Endpoint& end, Clock::time_point now) {
    const std::lock_guard lock(mutex_);
    const Outcome outcome = take(end.peer);
    if (outcome == Outcome::taken) reserved_.push_back({end, now});
    return outcome;
  }

  // The engine has set the connection up.
  void claim(const Endpoint& end) {
    const std::lock_guard lock(mutex_);
    const auto it = std::find_if(reserved_.begin(), reserved_.end(),
                                 [&](const Reservation& r) { return r.end == end; });
    if (it == reserved_.end()) {
      count(end.peer);
      return;
    }
    reserved_.erase(it);
  }

  // The engine refused the connection at once. A reservation already claimed (the engine set
  // the connection up and closed it again) was given back by the close.
  void cancel(const Endpoint& end) {
    const std::lock_guard lock(mutex_);
    const auto it = std::find_if(reserved_.begin(), reserved_.end(),
                                 [&](const Reservation& r) { return r.end == end; });
    if (it == reserved_.end()) return;
    give_back(it->end.peer);
    reserved_.erase(it);
  }

  void release(const std::optional<Peer>& peer) {
    const std::lock_guard lock(mutex_);
    give_back(peer);
  }

  void expire(Clock::time_point now) {
    const std::lock_guard lock(mutex_);
    std::erase_if(reserved_, [&](const Reservation& r) {
      if (now - r.at < RESERVATION_MAX) return false;
      give_back(r.end.peer);
      return true;
    });
  }

 private:
  struct Reservation {
    Endpoint end;
    Clock::time_point at;
  };

  Outcome take(const std::optional<Peer>& peer) {
    // No cap per address at 0, as the engine's own setting had it.
    const bool per_address = peer && per_address_ != 0;
    if (per_address) {
      const auto it = counts_.find(*peer);
      if (it != counts_.end() && it->second >= per_address_) return Outcome::address_full;
    }
    if (open_ >= total_) return Outcome::full;
    count(peer);
    return Outcome::taken;
  }

  void count(const std::optional<Peer>& peer) {
    if (peer && per_address_ != 0) ++counts_[*peer];
    ++open_;
  }

  void give_back(const std::optional<Peer>& peer) {
    --open_;
    if (!peer || per_address_ == 0) return;
    const auto it = counts_.find(*peer);
    if (it != counts_.end() && --it->second == 0) counts_.erase(it);
  }

  const unsigned per_address_;
  const unsigned total_;
  std::mutex mutex_;
  // Only addresses with a connection open: an address's entry goes with its last connection.
  std::unordered_map<Peer, unsigned, PeerHash> counts_;
  unsigned open_ = 0;
  // Accepted and not yet set up: a handful at any time (the engine's threads set up what they
  // are handed at once).
  std::vector<Reservation> reserved_;
};

// One TCP connection: its place under the caps, and the deadlines of a request's head and body.
struct Connection {
  int fd = -1;
  Endpoint end;
  // Counted by the connection's polling thread alone.
  unsigned requests = 0;
  // The rest is shared with the watchdog and the acceptor. Its own lock, not the engine's over
  // every connection: the polling threads take it at every request and would contend for one.
  std::mutex state;
  bool waiting_head = true;
  // Since when it has waited for the head it is sending (accepted, or its last request done).
  Clock::time_point waiting_since = Clock::now();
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
  // Since the watchdog's first look that found answers the client had not read, when every look
  // since found some and found it reading below the minimum rate: a client that reads slowly,
  // or has asked for more than it reads.
  std::optional<Clock::time_point> unread_since;
  // What the client had acknowledged at the last look that found it keeping up with its
  // answers, and when; none while it has nothing left unread.
  std::optional<std::uint64_t> acked;
  Clock::time_point acked_at;
  bool cut = false;
};

// Since when the connection has held its place for nothing a new one could not have instead:
// waiting for a whole request (its head, or the body of a route open to anyone), or with its
// answers left unread from one look of the watchdog to the next; none when it may not be
// displaced.
std::optional<Clock::time_point> displaceable_since(const Connection& conn, Clock::time_point now,
                                                    std::chrono::milliseconds look) {
  std::optional<Clock::time_point> since;
  if (conn.waiting_head || (conn.receiving_body && conn.body_displaceable)) {
    since = conn.waiting_since;
  }
  if (conn.unread_since && now - *conn.unread_since >= look) {
    since = since ? std::min(*since, *conn.unread_since) : *conn.unread_since;
  }
  return since;
}

// Whether the head the connection waits for has begun arriving.
bool head_begun(const Connection& conn, Clock::time_point now) {
  const std::optional<Received> in = received(conn.fd);
  if (!in) return false;
  if (!conn.after_request) return in->bytes > 0;
  return now - in->since_last > conn.waiting_since + RECEIVE_CLOCK_SLACK;
}

// Lets go of an answer's text once the engine has sent it.
void release_text(void* held) { delete static_cast<std::shared_ptr<const std::string>*>(held); }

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

}  // namespace

struct Server::Engine {
  Engine(const App& app_, EngineSeams seams_)
      : app(app_),
        seams(std::move(seams_)),
        settings(app_.settings()),
        log(log::get(settings.logger_name)),
        access(settings.access_logger_name, settings.access_log_queue),
        admission(settings.connections_per_address, settings.connections_max) {}

  const App& app;
  const EngineSeams seams;
  const Settings& settings;
  std::shared_ptr<spdlog::logger> log;
  log::AsyncLogger access;
  Admission admission;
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

  // --- engine callbacks ---

  static void on_error_log(void* cls, const char* format, va_list args) {
    char buffer[512];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    std::string line(buffer);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    static_cast<Engine*>(cls)->log->debug("http engine: {}", line);
  }

  static void on_connection(void* cls, MHD_Connection* connection, void** socket_context,
                            MHD_ConnectionNotificationCode code) {
    auto& engine = *static_cast<Engine*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      if (engine.seams.setting_up) engine.seams.setting_up();
      auto* conn = new Connection;
      *socket_context = conn;
      const MHD_ConnectionInfo* info =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      conn->fd = info != nullptr ? info->connect_fd : -1;
      const MHD_ConnectionInfo* client =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
      conn->end = endpoint_of(client != nullptr ? client->client_addr : nullptr);
      engine.admission.claim(conn->end);
      const std::lock_guard lock(engine.connections_mutex);
      engine.connections.insert(conn);
      return;
    }
    // Removed before the engine closes the descriptor, so the watchdog never touches a
    // number that another connection may take next.
    auto* conn = static_cast<Connection*>(*socket_context);
    if (conn == nullptr) return;
    // A connection displaced for a new one has given its place back already.
    bool counted = false;
    {
      const std::lock_guard lock(engine.connections_mutex);
      counted = engine.connections.erase(conn) != 0;
    }
    if (counted) engine.admission.release(conn->end.peer);
    delete conn;
    *socket_context = nullptr;
  }

  static void* on_request_line(void* cls, const char* uri, MHD_Connection* connection) {
    (void)cls;
    auto* x = new Exchange;
    x->connection = connection;
    x->raw_target = uri != nullptr ? uri : "";
    x->raw_target_at = reinterpret_cast<std::uintptr_t>(uri);
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (info != nullptr) {
      x->request.peer_address = address_text(info->client_addr, x->request.peer_port);
    }
    return x;
  }

  static MHD_Result on_access(void* cls, MHD_Connection* connection, const char*,
                              const char* method, const char* version, const char* upload_data,
                              size_t* upload_size, void** con_cls) {
    auto& engine = *static_cast<Engine*>(cls);
    auto* x = static_cast<Exchange*>(*con_cls);
    if (x == nullptr) {
      x = static_cast<Exchange*>(on_request_line(cls, "", connection));
      *con_cls = x;
    }
    if (!x->started) {
      return engine.begin(*x, method, version);
    }
    if (*upload_size != 0) return engine.receive(*x, upload_data, upload_size);
    if (x->suspended) {
      x->suspended = false;
      --engine.suspended;
    }
    if (x->response) return engine.queue(*x);
    if (!x->dispatched) return engine.finish_body(*x);
    return MHD_YES;
  }

  static void on_completed(void* cls, MHD_Connection* connection, void** con_cls,
                           MHD_RequestTerminationCode) {
    auto& engine = *static_cast<Engine*>(cls);
    auto* x = static_cast<Exchange*>(*con_cls);
    *con_cls = nullptr;
    engine.await_next_head(connection);
    if (x == nullptr) return;
    engine.log_access(*x);
    if (x->started) --engine.in_flight;
    if (x->suspended) --engine.suspended;
    if (x->stream && x->stream->suspended.exchange(false)) --engine.suspended;
    delete x;
  }

  static enum MHD_Result on_post_field(void* cls, MHD_ValueKind, const char* key,
                                       const char* filename, const char* content_type,
                                       const char*, const char* data, uint64_t offset,
                                       size_t size) {
    auto& x = *static_cast<Exchange*>(cls);
    // What an upload keeps beside its files is small: its text is counted as it arrives.
    if (x.sink) {
      if (offset == 0) x.text_bytes += std::strlen(key);
      x.text_bytes += filename != nullptr ? (offset == 0 ? std::strlen(filename) : 0) : size;
      if (x.text_bytes > UPLOAD_TEXT_MAX_BYTES) {
        x.sink_refused = true;
        return MHD_NO;
      }
    }
    if (filename != nullptr) {
      if (offset == 0) x.request.files.insert_or_assign(key, filename);
      if (!x.sink) return MHD_YES;
      if (offset == 0 &&
          !x.sink->begin_file(key, filename, content_type != nullptr ? content_type : "")) {
        x.sink_refused = true;
        return MHD_NO;
      }
      if (size > 0 && !x.sink->write(std::string_view(data, size))) {
        x.sink_refused = true;
        return MHD_NO;
      }
      return MHD_YES;
    }
    std::string& value = x.request.form[key];
    if (offset == 0) value.clear();
    value.append(data, size);
    return MHD_YES;
  }

  static MHD_Result collect_header(void* cls, MHD_ValueKind, const char* key,
                                   const char* value) {
    auto& headers = *static_cast<Headers*>(cls);
    const std::string_view text = value != nullptr ? value : "";
    const auto [it, inserted] = headers.try_emplace(key, text);
    if (!inserted) {
      it->second += text::lower(key) == "cookie" ? "; " : ", ";
      it->second += text;
    }
    return MHD_YES;
  }

  static ssize_t read_stream(void* cls, uint64_t, char* buffer, size_t max);
  static void free_stream(void* cls);

  // --- request steps ---

  // The head is in: decide where it goes, and refuse what must be refused before any of the
  // body is read.
  MHD_Result begin(Exchange& x, const char* method, const char* version) {
    x.started = true;
    x.request.received_at = Clock::now();
    ++in_flight;
    x.conn = connection_of(x.connection);
    const unsigned nth = head_arrived(x.conn);
    x.last_on_connection =
        settings.keep_alive_max_requests != 0 && nth >= settings.keep_alive_max_requests;
    x.request.method = method;
    x.version = version;
    MHD_get_connection_values(x.connection, MHD_HEADER_KIND, collect_header, &x.request.headers);

    // The engine parses the request line in place and hands the target on as a C string: a
    // raw NUL in it would silently cut the path short. The version follows the target and its
    // separating space in the same buffer, so a target that ends before that space held one.
    if (reinterpret_cast<std::uintptr_t>(version) != x.raw_target_at + x.raw_target.size() + 1) {
      return refuse(x, plain_text(400, "Bad Request"));
    }
    const std::size_t question = x.raw_target.find('?');
    x.request.raw_path = x.raw_target.substr(0, question);
    std::optional<std::string> path = decode_path(x.request.raw_path);
    if (!path) return refuse(x, plain_text(400, "Bad Request"));
    x.request.path = std::move(*path);
    x.decoded = true;
    if (question != std::string::npos) {
      x.request.query = parse_query(std::string_view(x.raw_target).substr(question + 1));
    }
    if (std::optional<Response> refused = app.foreign_host(x.request)) {
      return refuse(x, std::move(*refused));
    }

    Resolution resolution = app.resolve(x.request.method, x.request.raw_path);
    if (resolution.refusal) return refuse(x, std::move(*resolution.refusal));
    x.static_file = std::move(resolution.static_file);
    x.route = resolution.route;
    x.request.params = std::move(resolution.params);
    if (std::optional<Response> refused = head_refusal(x)) return refuse(x, std::move(*refused));
    x.limit = x.route != nullptr ? app.body_limit(*x.route) : settings.body_max_bytes;

    if (const std::optional<std::string> length = x.request.header("Content-Length")) {
      const std::optional<std::uint64_t> value = parse_length(*length);
      if (!value) return answer_now(x, plain_text(400, "Bad Request"));
      if (*value > x.limit) return answer_now(x, plain_text(413, "Payload Too Large"));
    }
    const std::optional<std::string> coding = x.request.header("Transfer-Encoding");
    if (coding && x.route != nullptr && !x.route->options.chunked_body &&
        text::lower(*coding).find("chunked") != std::string::npos) {
      return answer_now(x, plain_text(411, "Length Required"));
    }

    const bool multipart =
        media_type(x.request.header("Content-Type")) == "multipart/form-data";
    if (x.route != nullptr && x.route->options.upload) {
      x.keep_body = false;
      x.sink = x.route->options.upload(x.request);
    }
    if (multipart) {
      x.post = MHD_create_post_processor(x.connection, POST_BUFFER_BYTES, on_post_field, &x);
      if (x.post == nullptr && x.sink) return answer_now(x, plain_text(400, "Bad Request"));
    }
    if (body_coming(x.request)) body_begun(x);
    return MHD_YES;
  }

  static bool body_coming(const Request& head) {
    const std::optional<std::string> length = head.header("Content-Length");
    return head.header("Transfer-Encoding").has_value() ||
           (length && parse_length(*length).value_or(1) > 0);
  }

  void body_begun(Exchange& x) const {
    if (x.conn == nullptr) return;
    const std::lock_guard lock(x.conn->state);
    x.conn->receiving_body = true;
    x.conn->body_displaceable = x.route == nullptr || !x.route->options.signed_in;
    x.conn->body_since = Clock::now();
    x.conn->body_bytes = 0;
  }

  static void body_ended(const Exchange& x) {
    if (x.conn == nullptr) return;
    const std::lock_guard lock(x.conn->state);
    x.conn->receiving_body = false;
  }

  // The route's head rule, on this thread: its answer, or none to go on.
  std::optional<Response> head_refusal(Exchange& x) const {
    if (x.route == nullptr || !x.route->options.head) return std::nullopt;
    try {
      return x.route->options.head(x.request);
    } catch (const std::exception& e) {
      log->error("{} {} failed: {}", x.request.method, printable(x.request.path), e.what());
    }
    return plain_text(500, "Internal Server Error");
  }

  // A piece of the body, counted against the limit as it arrives.
  MHD_Result receive(Exchange& x, const char* data, size_t* size) {
    const std::size_t length = *size;
    *size = 0;
    x.received += length;
    if (x.conn != nullptr) x.conn->body_bytes += length;
    if (x.received > x.limit) return cut(x, 413, "Payload Too Large");
    if (x.keep_body) x.request.body.append(data, length);
    if (x.post != nullptr && MHD_post_process(x.post, data, length) != MHD_YES) {
      if (x.sink_refused) return cut(x, 413, "Payload Too Large");
      if (x.sink) return cut(x, 400, "Bad Request");
      // A form that does not parse leaves the fields read so far; the raw body stays.
      MHD_destroy_post_processor(x.post);
      x.post = nullptr;
    }
    return MHD_YES;
  }

  // The whole request is in: hand it to a worker.
  MHD_Result finish_body(Exchange& x) {
    body_ended(x);
    if (x.post != nullptr) {
      const MHD_Result whole = MHD_destroy_post_processor(x.post);
      x.post = nullptr;
      if (x.sink_refused) return answer_now(x, plain_text(413, "Payload Too Large"));
      if (whole != MHD_YES && x.sink) return answer_now(x, plain_text(400, "Bad Request"));
    }
    if (x.keep_body &&
        media_type(x.request.header("Content-Type")) == "application/x-www-form-urlencoded") {
      x.request.form = parse_query(x.request.body);
    }
    if (x.sink) {
      x.sink->finish();
      x.request.upload = x.sink;
    }
    x.dispatched = true;
    if (x.route != nullptr && x.route->options.never_blocks) {
      // No hand-off: a worker's wake-up and the connection's suspension and resumption would
      // cost more than the answer itself.
      return answer_now(x, answer(x, true));
    }
    WorkerPool& pool = pool_of(x);
    const int rank = rank_of(x);
    suspend(x);
    Exchange* exchange = &x;
    const bool taken = pool.submit(
        [this, exchange](bool run) {
          exchange->response = answer(*exchange, run);
          MHD_resume_connection(exchange->connection);
        },
        rank);
    if (!taken) {
      x.response = busy(x);
      MHD_resume_connection(x.connection);
    }
    return MHD_YES;
  }

  Response answer(Exchange& x, bool run) const {
    try {
      return run ? handle(x) : busy(x);
    } catch (const std::exception& e) {
      log->error("{} {} failed: {}", x.request.method, printable(x.request.path), e.what());
    }
    return plain_text(500, "Internal Server Error");
  }

  Response handle(Exchange& x) const {
    if (x.static_file) return app.serve_static(*x.static_file);
    return app.run(*x.route, x.request);
  }

  Response busy(Exchange& x) const {
    if (x.route != nullptr && !x.route->options.share.empty()) {
      return app.shares().at(x.route->options.share).busy(x.request);
    }
    return plain_text(503, "Service Unavailable");
  }

  int rank_of(const Exchange& x) const {
    if (x.route == nullptr || x.route->options.share.empty()) {
      return settings.rank ? settings.rank(x.request) : 0;
    }
    const WorkerShare& share = app.shares().at(x.route->options.share);
    return share.rank ? share.rank(x.request) : 0;
  }

  WorkerPool& pool_of(const Exchange& x) {
    if (x.route != nullptr && !x.route->options.share.empty()) {
      return *shares.at(x.route->options.share);
    }
    return *workers;
  }

  void suspend(Exchange& x) {
    x.suspended = true;
    ++suspended;
    MHD_suspend_connection(x.connection);
  }

  // A refusal decided from the head. An answer queued before the request is whole closes the
  // connection, which is right when a body is on its way (it is not read) but would end a
  // kept connection for nothing otherwise: then the answer waits for the (empty) end.
  MHD_Result refuse(Exchange& x, Response response) {
    if (body_coming(x.request)) return answer_now(x, std::move(response));
    x.response = std::move(response);
    return MHD_YES;
  }

  MHD_Result answer_now(Exchange& x, Response response) {
    x.response = std::move(response);
    return queue(x);
  }

  MHD_Result queue(Exchange& x) {
    Response& answer = *x.response;
    MHD_Response* response = nullptr;
    if (answer.provider) {
      x.stream = std::make_shared<Stream>();
      x.stream->provider = std::move(answer.provider);
      auto* context = new StreamContext{this, x.connection, x.stream, &pool_of(x)};
      response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, STREAM_BLOCK_BYTES,
                                                   read_stream, context, free_stream);
      if (response == nullptr) delete context;
    } else if (!answer.shared_body && answer.body.empty()) {
      // Nothing to hold (a redirect, say).
      response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    } else {
      // The engine sends from a text the response holds until it is done with it: the body is
      // moved there, or the shared text taken as it is, never copied.
      auto* held = new std::shared_ptr<const std::string>(
          answer.shared_body ? std::move(answer.shared_body)
                             : std::make_shared<const std::string>(std::move(answer.body)));
      const std::string& text = **held;
      // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): the engine only reads it.
      response = MHD_create_response_from_buffer_with_free_callback_cls(
          text.size(), const_cast<char*>(text.data()), release_text, held);
      if (response == nullptr) delete held;
    }
    if (response == nullptr) return MHD_NO;
    for (const auto& [name, value] : answer.headers) {
      if (MHD_add_response_header(response, name.c_str(), value.c_str()) != MHD_YES) {
        log->warn("header {} not sent with {} {}", name, x.request.method,
                  printable(x.request.path));
      }
    }
    if (x.last_on_connection) MHD_add_response_header(response, "Connection", "close");
    x.status = answer.status;
    const MHD_Result queued =
        MHD_queue_response(x.connection, static_cast<unsigned>(answer.status), response);
    MHD_destroy_response(response);
    return queued;
  }

  // Ends a request whose body has begun to arrive: the engine cannot queue an answer then, so
  // a fixed one is written on the socket (nothing else is in flight on it) and the connection
  // closed, leaving the rest of the body unread.
  MHD_Result cut(Exchange& x, int status, std::string_view reason) {
    const std::string answer = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        status, reason, reason.size(), reason);
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(x.connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info != nullptr) {
      (void)::send(info->connect_fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    x.status = status;
    return MHD_NO;
  }

  void log_access(const Exchange& x) {
    int status = x.status;
    if (status == 0) {
      const MHD_ConnectionInfo* info =
          MHD_get_connection_info(x.connection, MHD_CONNECTION_INFO_HTTP_STATUS);
      if (info != nullptr) status = static_cast<int>(info->http_status);
    }
    const std::string_view path =
        x.decoded ? std::string_view(x.request.path)
                  : std::string_view(x.raw_target).substr(0, x.raw_target.find('?'));
    // Made in place: a line of the usual length costs no allocation.
    fmt::memory_buffer line;
    fmt::format_to(std::back_inserter(line), "{}:{} - \"{} {} {}\" ", x.request.peer_address,
                   x.request.peer_port, x.started ? std::string_view(x.request.method) : "-",
                   printable(path), x.version);
    if (status != 0) {
      fmt::format_to(std::back_inserter(line), "{}", status);
    } else {
      line.push_back('-');
    }
    access.info(std::string_view(line.data(), line.size()));
  }

  // --- accepting ---

  // Takes connections off the listening socket in the order they came until woken to end.
  void accept_all() {
    std::array<pollfd, 2> fds{{{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}}};
    bool starved = false;
    for (;;) {
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
        log->error("no more connections are taken: {}", std::strerror(errno));
        return;
      }
      if (fds[1].revents != 0) return;
      for (;;) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        const int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&address), &length,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
          starved = false;
          hand_over(fd, address, length);
          continue;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // The connection waits in the backlog until a descriptor is free: look again soon
          // rather than at once, as the socket stays readable meanwhile.
          if (!starved) log->warn("cannot take a connection: {}", std::strerror(errno));
          starved = true;
          pollfd wake{wake_fd, POLLIN, 0};
          if (::poll(&wake, 1, static_cast<int>(STARVED_PAUSE.count())) > 0) return;
        }
        break;
      }
    }
  }

  // Counted under the caps (a connection over them is closed at once) and given to the
  // engine, which spreads what it is given over its polling threads.
  void hand_over(int fd, const sockaddr_storage& address, socklen_t length) {
    const auto* peer = reinterpret_cast<const sockaddr*>(&address);
    const Endpoint end = endpoint_of(peer);
    Admission::Outcome outcome = admission.reserve(end, seams.now());
    if (outcome == Admission::Outcome::full && settings.displace_waiting_heads &&
        displace_longest_waiting()) {
      outcome = admission.reserve(end, seams.now());
    }
    if (outcome != Admission::Outcome::taken) {
      ::close(fd);
      return;
    }
    // The engine closes the socket itself when it cannot take it.
    if (MHD_add_connection(daemon, fd, peer, length) != MHD_YES) admission.cancel(end);
  }

  // Closes the connection that has longest held its place for nothing (waiting for a whole
  // request, or with its answers unread) and gives its place back at once; false when none
  // does.
  bool displace_longest_waiting() {
    std::optional<Peer> peer;
    const Clock::time_point now = Clock::now();
    {
      const std::lock_guard lock(connections_mutex);
      Connection* longest = nullptr;
      Clock::time_point longest_since;
      for (Connection* conn : connections) {
        const std::lock_guard state(conn->state);
        const std::optional<Clock::time_point> since = displaceable_since(*conn, now, WATCH_TICK);
        if (since && (longest == nullptr || *since < longest_since)) {
          longest = conn;
          longest_since = *since;
        }
      }
      if (longest == nullptr) return false;
      // Still in the set, so the engine has not closed its descriptor yet.
      ::shutdown(longest->fd, SHUT_RDWR);
      connections.erase(longest);
      peer = longest->end.peer;
    }
    admission.release(peer);
    log->debug("closed the connection longest waiting for a request or with its answers unread "
               "to take a new one");
    return true;
  }

  // --- the request-head deadline ---

  static Connection* connection_of(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info != nullptr ? static_cast<Connection*>(info->socket_context) : nullptr;
  }

  // The number of this request on its connection.
  static unsigned head_arrived(Connection* conn) {
    if (conn == nullptr) return 0;
    {
      const std::lock_guard lock(conn->state);
      conn->waiting_head = false;
    }
    return ++conn->requests;
  }

  void await_next_head(MHD_Connection* connection) {
    Connection* conn = connection_of(connection);
    if (conn == nullptr) return;
    const Clock::time_point now = Clock::now();
    const std::lock_guard lock(conn->state);
    conn->waiting_head = true;
    conn->waiting_since = now;
    conn->after_request = true;
    conn->first_byte.reset();
    conn->receiving_body = false;
  }

  // A client that keeps sending a byte now and then never goes idle: its head is cut once it
  // has taken head_timeout since its first byte. Nor does one that reads its answers a little
  // at a time: each look notes whether it has left some unread since the last, and taken less
  // than the minimum rate of them.
  void watch(const std::stop_token& stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock wait_lock(mutex);
    for (;;) {
      wake.wait_for(wait_lock, stop, WATCH_TICK, [] { return false; });
      if (stop.stop_requested()) return;
      admission.expire(seams.now());
      const Clock::time_point now = Clock::now();
      const std::lock_guard lock(connections_mutex);
      for (Connection* conn : connections) {
        const std::lock_guard state(conn->state);
        if (conn->cut) continue;
        if (unread(conn->fd) == 0) {
          conn->unread_since.reset();
          conn->acked.reset();
        } else if (keeps_reading(*conn, now)) {
          conn->unread_since.reset();
        } else if (!conn->unread_since) {
          conn->unread_since = now;
        }
        if (conn->receiving_body && body_too_slow(*conn, now)) {
          cut_off(*conn);
          log->debug("closed a connection whose request body came under {} bytes a second",
                     settings.body_min_rate);
          continue;
        }
        if (!conn->waiting_head) continue;
        if (!conn->first_byte) {
          if (head_begun(*conn, now)) conn->first_byte = now;
          continue;
        }
        if (now - *conn->first_byte >= settings.head_timeout) {
          cut_off(*conn);
          log->debug("closed a connection whose request head took over {} s",
                     settings.head_timeout.count());
        }
      }
    }
  }

  // Whether a client with answers unread has taken them at the minimum rate since the last look
  // that found it doing so. The first look that finds some unread gives it the benefit of the
  // doubt: a large answer has only begun.
  static bool keeps_reading(Connection& conn, Clock::time_point now) {
    const std::optional<std::uint64_t> acked = acknowledged(conn.fd);
    if (!acked) return false;
    if (!conn.acked) {
      conn.acked = acked;
      conn.acked_at = now;
      return true;
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - conn.acked_at).count();
    if (*acked <= *conn.acked ||
        (*acked - *conn.acked) * 1000 < ANSWER_MIN_RATE * static_cast<std::uint64_t>(ms)) {
      return false;
    }
    conn.acked = acked;
    conn.acked_at = now;
    return true;
  }

  // A body that has come slower than the minimum rate since its head, once it had as long as a
  // head has: each byte renews the idle time, so a trickle would otherwise hold its place.
  bool body_too_slow(const Connection& conn, Clock::time_point now) const {
    const Clock::duration taken = now - conn.body_since;
    if (taken < settings.head_timeout) return false;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(taken).count();
    return conn.body_bytes.load() * 1000 < settings.body_min_rate * static_cast<std::uint64_t>(ms);
  }

  static void cut_off(Connection& conn) {
    ::shutdown(conn.fd, SHUT_RDWR);
    conn.cut = true;
  }

  struct StreamContext {
    Engine* engine;
    MHD_Connection* connection;
    std::shared_ptr<Stream> stream;
    WorkerPool* pool;
  };
};

ssize_t Server::Engine::read_stream(void* cls, uint64_t, char* buffer, size_t max) {
  auto& context = *static_cast<StreamContext*>(cls);
  Stream& stream = *context.stream;
  if (stream.suspended.exchange(false)) --context.engine->suspended;
  {
    const std::lock_guard lock(stream.mutex);
    if (stream.offset < stream.ready.size()) {
      const std::size_t n = std::min(max, stream.ready.size() - stream.offset);
      stream.ready.copy(buffer, n, stream.offset);
      stream.offset += n;
      return static_cast<ssize_t>(n);
    }
    if (stream.failed) return MHD_CONTENT_READER_END_WITH_ERROR;
    if (stream.done) return MHD_CONTENT_READER_END_OF_STREAM;
  }
  // Nothing ready: a worker makes the next piece while the connection waits suspended.
  Engine* engine = context.engine;
  MHD_Connection* connection = context.connection;
  std::shared_ptr<Stream> shared = context.stream;
  stream.suspended = true;
  ++engine->suspended;
  MHD_suspend_connection(connection);
  context.pool->submit_continuation([engine, connection, shared](bool run) {
    std::string piece;
    bool more = false;
    bool failed = !run;
    if (run) {
      try {
        more = shared->provider(piece);
      } catch (const std::exception& e) {
        engine->log->error("streamed answer failed: {}", e.what());
        failed = true;
      }
    }
    {
      const std::lock_guard lock(shared->mutex);
      shared->ready = std::move(piece);
      shared->offset = 0;
      shared->failed = failed;
      shared->done = !more;
    }
    MHD_resume_connection(connection);
  });
  return 0;
}

void Server::Engine::free_stream(void* cls) { delete static_cast<StreamContext*>(cls); }

Server::Server(const App& app, EngineSeams seams)
    : engine_(std::make_unique<Engine>(app, std::move(seams))) {}

Server::~Server() {
  stop();
  if (engine_->listen_fd >= 0) ::close(engine_->listen_fd);
}

bool Server::bind(const std::string& host, int port) {
  Engine& e = *engine_;
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    e.log->error("cannot listen on {}:{}: {}", host, port, ::gai_strerror(rc));
    return false;
  }
  const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int on = 1;
  // Answers go out in pieces (head, then body): without TCP_NODELAY each later piece would
  // wait for the client's delayed acknowledgement of the first. Every connection accepted from
  // the listening socket inherits it there.
  bool ok = fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 &&
            ::bind(fd, found->ai_addr, found->ai_addrlen) == 0 &&
            ::listen(fd, e.settings.listen_backlog) == 0;
  ::freeaddrinfo(found);
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  ok = ok && ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0;
  if (!ok) {
    e.log->error("cannot listen on {}:{}: {}", host, port, std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return false;
  }
  std::uint16_t bound_port = 0;
  address_text(reinterpret_cast<const sockaddr*>(&bound), bound_port);
  if (e.listen_fd >= 0) ::close(e.listen_fd);
  e.listen_fd = fd;
  e.port = bound_port;
  return true;
}

int Server::port() const { return engine_->port; }

namespace {

// Each connection is a descriptor, and the usual soft limit (1024) is below the connection
// cap plus what the process holds besides: raise it as far as the hard limit allows.
void make_room_for(unsigned connections, spdlog::logger& log) {
  constexpr rlim_t BESIDES = 128;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = connections + BESIDES;
  if (limit.rlim_cur >= wanted) return;
  const rlim_t soft = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
  if (soft > limit.rlim_cur) {
    limit.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur < wanted) {
    log.warn("open files limited to {}: fewer than {} connections can be served",
             limit.rlim_cur, connections);
  }
}

}  // namespace

void Server::start() {
  Engine& e = *engine_;
  if (e.listen_fd < 0) throw std::runtime_error("web server started before it was bound");
  const Settings& s = e.settings;
  make_room_for(s.connections_max, *e.log);
  const unsigned threads = polling_threads();
  e.workers = std::make_unique<WorkerPool>("web-worker", s.workers, s.queue_max,
                                           std::chrono::milliseconds{0});
  for (const auto& [name, share] : e.app.shares()) {
    e.shares.emplace(name, std::make_unique<WorkerPool>("web-" + name, share.workers,
                                                        share.queue_max, share.max_wait));
  }
  e.daemon = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME |
          MHD_USE_ITC | MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ERROR_LOG,
      0, nullptr, nullptr, &Engine::on_access, &e,
      MHD_OPTION_THREAD_POOL_SIZE, threads,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, s.head_max_bytes,
      // Admission holds the cap: the engine's own, split between its threads, never comes first.
      MHD_OPTION_CONNECTION_LIMIT, s.connections_max * threads,
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(s.idle_timeout.count()),
      MHD_OPTION_URI_LOG_CALLBACK, &Engine::on_request_line, &e,
      MHD_OPTION_NOTIFY_COMPLETED, &Engine::on_completed, &e,
      MHD_OPTION_NOTIFY_CONNECTION, &Engine::on_connection, &e,
      MHD_OPTION_EXTERNAL_LOGGER, &Engine::on_error_log, &e,
      MHD_OPTION_END);
  e.wake_fd = e.daemon != nullptr ? ::eventfd(0, EFD_CLOEXEC) : -1;
  if (e.wake_fd < 0) {
    if (e.daemon != nullptr) MHD_stop_daemon(e.daemon);
    e.daemon = nullptr;
    e.workers.reset();
    e.shares.clear();
    throw std::runtime_error("the HTTP engine did not start");
  }
  e.watchdog = std::jthread([&e](const std::stop_token& stop) { e.watch(stop); });
  e.acceptor = std::thread([&e] { e.accept_all(); });
  pthread_setname_np(e.acceptor.native_handle(), "web-accept");
}

void Server::stop() {
  Engine& e = *engine_;
  if (e.daemon == nullptr) return;
  const std::uint64_t one = 1;
  if (::write(e.wake_fd, &one, sizeof one) != sizeof one) {
    e.log->error("the acceptor could not be told to end: {}", std::strerror(errno));
  }
  e.acceptor.join();
  ::close(e.wake_fd);
  e.wake_fd = -1;
  ::close(e.listen_fd);
  e.listen_fd = -1;
  e.workers->stop();
  for (auto& [name, pool] : e.shares) pool->stop();
  // Every handler has ended and resumed its connection; the engine must not be stopped while
  // it still holds one suspended, and the answers under way should reach their clients.
  const Clock::time_point until = Clock::now() + STOP_DRAIN;
  while ((e.suspended > 0 || e.in_flight > 0) && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds{10});
  }
  e.watchdog = std::jthread();
  MHD_stop_daemon(e.daemon);
  e.daemon = nullptr;
  e.workers.reset();
  e.shares.clear();
}

std::unique_ptr<Server> listen(const App& app, const std::string& host, int port,
                               std::string_view program) {
  const std::shared_ptr<spdlog::logger> log = log::get(app.settings().logger_name);
  auto server = std::make_unique<Server>(app);
  if (!server->bind(host, port)) {
    log->error("{}: cannot listen on {}:{}", program, host, port);
    return nullptr;
  }
  try {
    server->start();
  } catch (const std::exception& e) {
    log->error("{}: cannot serve on {}:{}: {}", program, host, port, e.what());
    return nullptr;
  }
  log->info("{} listening on {}:{}", program, host, port);
  return server;
}

std::unique_ptr<Server> move_to(std::unique_ptr<Server> server, const App& app,
                                const std::string& host, int port, std::string_view program) {
  // The two cannot listen at once: all addresses hold the port on the new one too.
  server->stop();
  server.reset();
  if (auto moved = listen(app, host, port, program)) return moved;
  return listen(app, "0.0.0.0", port, program);
}

}  // namespace taluvex::web
