/*
 * Wraps the socket calls for local connections: descriptor ownership, addresses, time limits, and
 * sending and receiving. A limit set by set_timeouts shows up later as an exception from send_all
 * or receive_once, which is_timeout recognises.
 */
#include "common/base/unix_socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

#include "common/base/sys_error.hpp"
#include "common/base/text.hpp"

namespace taluvex::unix_socket {

// other is left with -1, so its reset closes nothing and the descriptor keeps one owner.
Fd::Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

void Fd::reset() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

sockaddr_un address(std::string_view path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte is held back so that the zeroed struct ends the path with a null.
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  return addr;
}

timeval to_timeval(std::chrono::microseconds timeout) {
  // SO_RCVTIMEO and SO_SNDTIMEO take a zero timeval as no limit.
  if (timeout.count() <= 0) return {};
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  constexpr auto longest = std::numeric_limits<time_t>::max();
  if (secs.count() > longest) return {.tv_sec = longest, .tv_usec = 999'999};
  return {.tv_sec = static_cast<time_t>(secs.count()),
          .tv_usec = static_cast<suseconds_t>((timeout - secs).count())};
}

void set_timeouts(int fd, std::chrono::milliseconds timeout) {
  const timeval tv = to_timeval(timeout);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void send_all(int fd, std::string_view data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL: a peer that went away must cost only its own connection.
    const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) sys_error::throw_errno("send");
    sent += static_cast<std::size_t>(n);
  }
}

std::string receive_once(int fd, std::size_t max_bytes) {
  std::string buf(max_bytes, '\0');
  ssize_t n = 0;
  do {
    n = recv(fd, buf.data(), buf.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) sys_error::throw_errno("recv");
  buf.resize(static_cast<std::size_t>(n));
  // An empty result means the peer closed, given a nonzero max_bytes. Each invalid byte grows to
  // three, so the text can exceed max_bytes.
  return text::encode_utf8(text::decode_utf8(buf));
}

// EINPROGRESS is what a connect that ran into SO_SNDTIMEO reports.
bool is_timeout(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS; }

bool is_timeout(const std::system_error& e) { return is_timeout(e.code().value()); }

}  // namespace taluvex::unix_socket
