// The watchdog's looks at every connection: a head or a body that comes too slowly, or answers
// the client leaves unread, close it.
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>

#include "common/web/server_internal.hpp"

namespace taluvex::web {

namespace {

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

// How far a reader may fall behind the minimum rate before it is taken for one that has
// stopped. Once a slow reader's window closes, TCP acknowledges what it reads in bursts, with
// seconds of nothing between them: half of a receive buffer as the kernel sizes it by default
// (128 KiB) lets it lag by one such burst, and a reader that stops is let go after the
// minimum rate would have drained it (8 s).
constexpr std::uint64_t READER_LAG_MAX = std::uint64_t{64} * 1024;

}  // namespace

namespace internal {

// Since when the connection has held its place for nothing a new one could not have instead:
// waiting for a whole request (its head with its last answer all gone, or the body of a route
// open to anyone), or reading its answers too slowly; none when it may not be displaced (a
// known device's door place before its first head).
std::optional<Clock::time_point> displaceable_since(Connection& conn) {
  if (conn.place == Place::known_device && !conn.first_head_in) return std::nullopt;
  // A system call only for a connection whose answer was in the socket when last asked, or has
  // ended since: a few at a time.
  if (conn.answer_in_socket && unread(conn.fd) == 0) conn.answer_in_socket = false;
  std::optional<Clock::time_point> since;
  if ((conn.waiting_head && !conn.answer_in_socket) ||
      (conn.receiving_body && conn.body_displaceable)) {
    since = conn.waiting_since;
  }
  if (conn.too_slow_since) {
    since = since ? std::min(*since, *conn.too_slow_since) : *conn.too_slow_since;
  }
  return since;
}

}  // namespace internal

namespace {

// Whether the head the connection waits for has begun arriving.
bool head_begun(const internal::Connection& conn, internal::Clock::time_point now) {
  const std::optional<Received> in = received(conn.fd);
  if (!in) return false;
  if (!conn.after_request) return in->bytes > 0;
  return now - in->since_last > conn.waiting_since + RECEIVE_CLOCK_SLACK;
}

}  // namespace

internal::Connection* Server::Engine::connection_of(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info != nullptr ? static_cast<Connection*>(info->socket_context) : nullptr;
}

// The number of this request on its connection. Its head is activity, so the engine's idle
// time-out, if lifted for the answer before, holds again (counted from now) for its body.
unsigned Server::Engine::head_arrived(MHD_Connection* connection, Connection* conn) const {
  if (conn == nullptr) return 0;
  bool lifted = false;
  {
    const std::lock_guard lock(conn->state);
    conn->waiting_head = false;
    conn->first_head_in = true;
    lifted = std::exchange(conn->idle_lifted, false);
    conn->drained_at.reset();
  }
  if (lifted) set_engine_idle_timeout(connection, settings.idle_timeout);
  return ++conn->requests;
}

// The engine's idle time-out counts its own writes alone, and a slow reader of a large answer
// makes none for long: the kernel wakes the engine to write into a full send buffer only once a
// third of it is taken (seconds for a reader over Wi-Fi with the buffer autotuned large), and once
// the last of the answer is handed over there is nothing left to write while the kernel may hold
// much of it. Closed mid-answer, the client gets what the socket held and never the rest; closed
// after it, the rest is left to the kernel's own limits on a closed socket. So from its answer on,
// the watchdog judges the connection as its reader instead. From the connection's own polling
// thread alone: the engine keeps its time-outs in lists that thread walks.
void Server::Engine::lift_idle_timeout(MHD_Connection* connection, Connection* conn) const {
  if (conn == nullptr || settings.idle_timeout.count() == 0) return;
  {
    const std::lock_guard lock(conn->state);
    if (std::exchange(conn->idle_lifted, true)) return;
  }
  set_engine_idle_timeout(connection, std::chrono::seconds{0});
}

// The engine counts a request done once the last of its answer is handed to the kernel, which
// may hold much of it still: until it has drained, the connection stays the watchdog's. Only
// after a request that completed: the engine takes a connection that ended otherwise off its
// time-outs itself, and its time-out is not to be touched then.
void Server::Engine::await_next_head(MHD_Connection* connection,
                                     MHD_RequestTerminationCode code) const {
  Connection* conn = connection_of(connection);
  if (conn == nullptr) return;
  const bool completed = code == MHD_REQUEST_TERMINATED_COMPLETED_OK;
  const bool in_socket = unread(conn->fd) > 0;
  const Clock::time_point now = Clock::now();
  bool restore = false;
  {
    const std::lock_guard lock(conn->state);
    conn->answer_in_socket = in_socket;
    conn->waiting_head = true;
    conn->waiting_since = now;
    conn->after_request = true;
    conn->first_byte.reset();
    conn->receiving_body = false;
    conn->drained_at.reset();
    restore = completed && conn->idle_lifted && !in_socket;
    if (restore) conn->idle_lifted = false;
  }
  // Set again from none, the engine counts its time-out from now.
  if (restore) set_engine_idle_timeout(connection, settings.idle_timeout);
}

// Whether a connection whose engine idle time-out is lifted has run out the time-out all the
// same: from when its answer drained with no head begun since, or from when its reader fell too
// far behind the minimum rate (one that stops is found there after READER_LAG_MAX at that rate).
bool Server::Engine::lifted_idle_over(const Connection& conn, Clock::time_point now,
                                      std::chrono::seconds idle) {
  if (conn.drained_at) return !conn.first_byte && now - *conn.drained_at >= idle;
  return conn.too_slow_since && now - *conn.too_slow_since >= idle;
}

// A client that keeps sending a byte now and then never goes idle: its head is cut once it
// has taken head_timeout since its first byte. Nor does one that reads its answers a little
// at a time: each look weighs what it has taken since the last against the minimum rate.
void Server::Engine::watch(const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock wait_lock(mutex);
  for (;;) {
    wake.wait_for(wait_lock, stop, internal::WATCH_TICK, [] { return false; });
    if (stop.stop_requested()) return;
    admission.expire(seams.now());
    const Clock::time_point now = Clock::now();
    const std::lock_guard lock(connections_mutex);
    for (Connection* conn : connections) {
      const std::lock_guard state(conn->state);
      if (conn->cut) continue;
      if (unread(conn->fd) == 0) {
        conn->too_slow_since.reset();
        conn->acked.reset();
        conn->answer_in_socket = false;
        if (conn->idle_lifted && conn->waiting_head && !conn->drained_at) conn->drained_at = now;
      } else if (keeps_reading(*conn, now)) {
        conn->too_slow_since.reset();
      } else if (!conn->too_slow_since) {
        conn->too_slow_since = now;
      }
      if (conn->receiving_body && body_too_slow(*conn, now)) {
        cut_off(*conn);
        log->debug("closed a connection whose request body came under {} bytes a second",
                   settings.body_min_rate);
        continue;
      }
      if (conn->idle_lifted && lifted_idle_over(*conn, now, settings.idle_timeout)) {
        cut_off(*conn);
        log->debug("closed a connection idle for {} s after its answer, or not reading it",
                   settings.idle_timeout.count());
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

// Whether a client with answers unread keeps within READER_LAG_MAX of the minimum rate since
// the first look that found some unread: what it acknowledges pays off what the rate asks of
// it, and time spent ahead of the rate is no credit for a later stop. Never judged on one look
// alone, which may fall between two of TCP's bursts.
bool Server::Engine::keeps_reading(Connection& conn, Clock::time_point now) {
  const std::optional<std::uint64_t> acked = acknowledged(conn.fd);
  if (!acked) return false;
  if (!conn.acked) {
    conn.acked = acked;
    conn.acked_at = now;
    conn.behind = 0;
    return true;
  }
  const auto ms = static_cast<std::uint64_t>(std::max<std::int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - conn.acked_at).count(), 0));
  const std::uint64_t asked = ANSWER_MIN_RATE * ms / 1000;
  const std::uint64_t taken = *acked > *conn.acked ? *acked - *conn.acked : 0;
  conn.behind = conn.behind + asked > taken ? conn.behind + asked - taken : 0;
  conn.acked = acked;
  conn.acked_at = now;
  return conn.behind <= READER_LAG_MAX;
}

// A body that has come slower than the minimum rate since its head, once it had as long as a
// head has: each byte renews the idle time, so a trickle would otherwise hold its place.
bool Server::Engine::body_too_slow(const Connection& conn, Clock::time_point now) const {
  const Clock::duration taken = now - conn.body_since;
  if (taken < settings.head_timeout) return false;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(taken).count();
  return conn.body_bytes.load() * 1000 < settings.body_min_rate * static_cast<std::uint64_t>(ms);
}

// From the connection's own polling thread alone: the engine keeps its time-outs in lists that
// thread walks. Zero: none.
void Server::Engine::set_engine_idle_timeout(MHD_Connection* connection,
                                             std::chrono::seconds timeout) {
  MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT,
                            static_cast<unsigned>(timeout.count()));
}

void Server::Engine::cut_off(Connection& conn) {
  ::shutdown(conn.fd, SHUT_RDWR);
  conn.cut = true;
}

}  // namespace taluvex::web
