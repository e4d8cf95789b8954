/*
 * Serves one accepted router-API connection from its admission to its end. The segment is settled
 * first; then requests are taken strictly one at a time: read here, answered on the database
 * thread, and written back before the next is read. ConnState carries the login, the peer and the
 * segment through these steps. SocketIo bounds each wait by a deadline and a stop descriptor and
 * reports both as exceptions, which the read and write helpers turn into the end of the
 * connection.
 */
#include "api/connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

#include "api/admission.hpp"
#include "api/board.hpp"
#include "api/connection_seams.hpp"
#include "api/dispatch.hpp"
#include "api/logger.hpp"
#include "api/users.hpp"
#include "common/base/clock.hpp"
#include "common/base/text.hpp"

namespace taluvex::api {

namespace {

// Empty when the address cannot be read or is not IPv4; resolve_vlan has no segment for that, so
// the connection is refused.
std::string local_address(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      addr.sin_family != AF_INET) {
    return "";
  }
  char text[INET_ADDRSTRLEN] = {};
  return inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text) ? text : "";
}

// A reply goes in one write and nothing follows it until the next request: there is nothing
// for Nagle's algorithm to gather.
void no_delay(int fd) {
  const int on = 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    throw std::system_error(errno, std::generic_category(), "TCP_NODELAY");
  }
}

Reply internal_error() { return {{"!trap", "=message=internal error"}, {"!done"}}; }

// On the database thread: the request's reply. A connection of a segment is served only while
// its peer is the segment's board: checked at its login and before each later request. One
// whose board is gone is logged out and closed after the reply: only a new login may claim
// the record, and its place is not kept waiting for one.
Reply answer(ConnState& state, const Request& request) {
  const std::int64_t now = clock::now_unix();
  try {
    if (state.authed) {
      const std::optional<bool> board = still_board(state, now);
      // The record could not be read: this request fails, but the login stays and the next request
      // checks again.
      if (!board) return internal_error();
      if (!*board) {
        state.authed = false;
        // Ends the loop in serve_requests once this reply is written.
        state.quit = true;
        return trap("not logged in");
      }
    }
    // A change from false to true across dispatch marks a login with the right credentials, the
    // one moment at which board_login may claim the record.
    const bool was_authed = state.authed;
    Reply reply = dispatch(state, request);
    if (!was_authed && state.authed && !board_login(state, now)) {
      // Right credentials from the wrong device: the login is undone, the reply is delayed, and
      // the pending login line is dropped so that no success is logged.
      state.authed = false;
      state.answer_late = true;
      state.login_line.clear();
      return trap("cannot log in");
    }
    if (!state.login_line.empty()) {
      state.lines.begin_session();
      // The exchange empties login_line, so a login is logged once and not again at the next
      // request.
      state.lines.text(spdlog::level::info, std::exchange(state.login_line, {}));
    }
    return reply;
  } catch (const std::exception& e) {
    state.lines.line(spdlog::level::err, "api: dispatch error for {}: {}",
                     text::repr(request.command), text::escape_controls(e.what()));
    return internal_error();
  }
}

// The whole reply in one buffer, each sentence tagged when the request was: sent in one
// write, it leaves in one segment instead of a sentence waiting for the peer's acknowledgement
// of the one before.
std::string encode_reply(const Reply& reply, const std::string& tag) {
  std::string bytes;
  for (const Sentence& sentence : reply) {
    if (tag.empty()) {
      bytes += encode_sentence(sentence);
    } else {
      // A copy, since the reply is const. With tag "7" every sentence, "!done" included, ends in
      // ".tag=7".
      Sentence tagged = sentence;
      tagged.push_back(".tag=" + tag);
      bytes += encode_sentence(tagged);
    }
  }
  return bytes;
}

// False when the connection must end (the reason is logged).
bool write_reply(SocketIo& io, const Reply& reply, const std::string& tag, ConnState& state) {
  try {
    io.send_all(encode_reply(reply, tag));
    return true;
  } catch (const Stopped&) {
    // A stop is no fault of the peer, so it ends the connection without a log line.
    return false;
  } catch (const std::exception& e) {
    state.lines.line(spdlog::level::warn, "api: write error to {}: {}", state.peer, e.what());
    return false;
  }
}

// The next request, or none when the connection must end (the reason is logged).
std::optional<std::vector<std::string>> read_request(SocketIo& io, ConnState& state) {
  try {
    return read_sentence(io);
  } catch (const Disconnect&) {
  } catch (const Stopped&) {
  } catch (const Oversize& e) {
    state.lines.line(spdlog::level::warn, "api: {} sent a {}; closing (vlan={})", state.peer,
                     e.what(), state.vlan);
  } catch (const Timeout&) {
    // The same exception means two things, following SocketIo::deadline: idle too long after a
    // login, or no login in time before it.
    if (state.authed) {
      state.lines.line(spdlog::level::info, "api: idle timeout, closing {} (vlan={})", state.peer,
                       state.vlan);
    } else {
      state.lines.line(spdlog::level::info, "api: no login within {} s, closing {} (vlan={})",
                       LOGIN_TIME_LIMIT.count(), state.peer, state.vlan);
    }
  } catch (const std::exception& e) {
    state.lines.line(spdlog::level::warn, "api: read error from {}: {}", state.peer, e.what());
  }
  return std::nullopt;
}

void serve_requests(SocketIo& io, ConnState& state, const ConnectionContext& context) {
  pollfd stop{context.stop_fd, POLLIN, 0};
  // A timeout of 0 only looks at the stop descriptor without waiting; any result but 0 ends the
  // loop.
  while (!state.quit && poll(&stop, 1, 0) == 0) {
    // Set before the read because it selects the deadline the read waits under.
    io.set_authed(state.authed);
    const auto words = read_request(io, state);
    if (!words) return;
    // An empty sentence gets no reply.
    if (words->empty()) continue;
    const Request request = parse_request(*words);
    const bool was_authed = state.authed;
    const Reply reply = context.db.run([&] { return answer(state, request); });
    // Called only on the step to logged in, after the board check, so a refused device does not
    // count.
    if (!was_authed && state.authed) context.logged_in();
    if (state.answer_late) {
      state.answer_late = false;
      // The delay is spent on this thread, not in answer(), so the database thread stays free for
      // other connections. When it returns true the connection ends without a reply.
      if (connection_seams().answer_late(io, FAILED_LOGIN_DELAY)) return;
    }
    // After a login just accepted, the reply is written under the idle timeout and not under what
    // is left of the login limit.
    io.set_authed(state.authed);
    if (!write_reply(io, reply, request.tag, state)) return;
  }
}

// The connection's segment, on the database thread; none when it is refused.
std::optional<std::int64_t> admitted_vlan(DbThread& db, const std::string& local_ip,
                                          const std::optional<std::string>& iface) {
  return db.run([&]() -> std::optional<std::int64_t> {
    const std::optional<std::int64_t> vlan = resolve_vlan(local_ip);
    if (!vlan || !arrived_where_served(*vlan, local_ip, iface)) return std::nullopt;
    return vlan;
  });
}

}  // namespace

::taluvex::seams::Slot<ConnectionSeams> installed_seams;

SocketIo::SocketIo(int fd, int stop_fd, Clock::time_point login_deadline)
    : fd_(fd), stop_fd_(stop_fd), login_deadline_(login_deadline) {}

// Before login there is one fixed point in time, so a peer sending byte by byte cannot stretch it;
// after login each wait gets a fresh idle timeout.
SocketIo::Clock::time_point SocketIo::deadline() const {
  return authed_ ? Clock::now() + CONN_IDLE_TIMEOUT : login_deadline_;
}

void SocketIo::wait_ready(short events) const {
  const Clock::time_point until = deadline();
  while (true) {
    // Rounded up: with 0.4 ms left, poll waits 1 ms, where rounding down would give 0 and time out
    // early. The deadline is fixed on entry, so interrupted polls do not extend it.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) throw Timeout();
    pollfd fds[2] = {{fd_, events, 0}, {stop_fd_, POLLIN, 0}};
    const int n = poll(fds, 2, static_cast<int>(left));
    if (n < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
    if (n <= 0) continue;
    // Looked at before the socket, so a stop wins when both are ready.
    if (fds[1].revents != 0) throw Stopped();
    // Errors and hang-ups set revents too; the caller's next recv or send then reports them.
    if (fds[0].revents != 0) return;
  }
}

std::size_t SocketIo::receive(char* buf, std::size_t n) {
  while (true) {
    const ssize_t k = recv(fd_, buf, n, MSG_DONTWAIT);
    // 0 means that the peer has closed its side.
    if (k >= 0) return static_cast<std::size_t>(k);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      throw std::system_error(errno, std::generic_category(), "recv");
    }
    wait_ready(POLLIN);
  }
}

void SocketIo::send_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a broken connection an error here instead of a SIGPIPE, which by default
    // ends the process. A partial send is normal, and the loop goes on with the rest.
    const ssize_t k = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(k));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      throw std::system_error(errno, std::generic_category(), "send");
    }
    wait_ready(POLLOUT);
  }
}

bool SocketIo::wait_stop(std::chrono::milliseconds limit) const {
  pollfd stop{stop_fd_, POLLIN, 0};
  return poll(&stop, 1, static_cast<int>(limit.count())) > 0;
}

void serve_connection(const Connection& conn, const ConnectionContext& context) {
  ConnState state;
  // Set before the try block, so that the handler below can log through it.
  state.lines = PeerLines(&context.lines, conn.peer);
  try {
    const std::string local_ip = local_address(conn.fd);
    const std::optional<std::int64_t> vlan =
        admitted_vlan(context.db, local_ip, arrival_iface(conn.fd));
    if (!vlan) {
      state.lines.line(spdlog::level::warn, "api: REJECT {} -> local {} has no sub-vendo VLAN",
                       conn.peer, local_ip);
      return;
    }
    state.lines.hold_connect(
        fmt::format("api: connect {} on vlan {} (gw {})", conn.peer, *vlan, local_ip));
    no_delay(conn.fd);
    state.vlan = *vlan;
    state.peer = conn.peer;
    state.throttle = &context.throttle;
    // The login limit counts from the accept, so time spent before this point is part of it.
    SocketIo io(conn.fd, context.stop_fd, conn.accepted_at + connection_seams().login_time_limit);
    serve_requests(io, state, context);
    state.lines.line(spdlog::level::info, "api: closed {} (vlan={})", conn.peer, *vlan);
  } catch (const std::exception& e) {
    state.lines.line(spdlog::level::err, "api: connection from {} failed: {}", conn.peer, e.what());
  }
}

}  // namespace taluvex::api
