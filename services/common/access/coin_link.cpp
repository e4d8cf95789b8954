#include "common/access/coin_link.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/base/text.hpp"

namespace taluvex::coin_link {

namespace {

constexpr std::size_t REPLY_MAX = 4096;

bool is_timeout(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS; }

[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

std::string failure_message(int err) {
  const std::string detail = is_timeout(err) ? "timed out" : std::strerror(err);
  if (err == ENOENT) return std::string("coin socket not found at ") + COIN_SOCKET + ": " + detail;
  if (err == ECONNREFUSED) return "coin daemon refused connection: " + detail;
  if (is_timeout(err)) return "coin daemon timed out: " + detail;
  return "coin IPC error: " + detail;
}

void connect_to_daemon(int fd) {
  const sockaddr_un addr = socket_address();
  while (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
    if (errno != EINTR) throw_errno("connect");
  }
}

std::string send_command(const std::string& command,
                         std::chrono::milliseconds timeout = DEFAULT_TIMEOUT) {
  Fd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) throw_errno("socket");
  set_timeouts(sock.get(), timeout);
  try {
    connect_to_daemon(sock.get());
    send_all(sock.get(), command + "\n");
    return std::string(text::strip(receive_once(sock.get(), REPLY_MAX)));
  } catch (const std::system_error& e) {
    std::throw_with_nested(CoinIpcError(failure_message(e.code().value())));
  }
}

void switch_slot(const std::string& command) {
  const std::string reply = send_command(command);
  if (reply != "ok") {
    throw CoinIpcError("unexpected response to " + text::repr(command) + ": " + text::repr(reply));
  }
}

}  // namespace

void slot_on() { switch_slot("slot on"); }

void slot_off() { switch_slot("slot off"); }

CoinStatus status() {
  const std::string reply = send_command("status");
  try {
    const auto j = nlohmann::json::parse(reply);
    return CoinStatus{j.at("slot_on").get<bool>(), j.at("accepted").get<std::int64_t>(),
                      j.at("rejected").get<std::int64_t>()};
  } catch (const nlohmann::json::exception&) {
    std::throw_with_nested(CoinIpcError("could not parse status JSON: " + text::repr(reply)));
  }
}

Fd::Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

void Fd::reset() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

sockaddr_un socket_address() {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, COIN_SOCKET, sizeof addr.sun_path - 1);
  return addr;
}

void set_timeouts(int fd, std::chrono::milliseconds timeout) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  const timeval tv{secs.count(),
                   std::chrono::duration_cast<std::chrono::microseconds>(timeout - secs).count()};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void send_all(int fd, std::string_view data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL: a peer that went away must cost only its own connection.
    const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_errno("send");
    sent += static_cast<std::size_t>(n);
  }
}

std::string receive_once(int fd, std::size_t max_bytes) {
  std::string buf(max_bytes, '\0');
  ssize_t n = 0;
  do {
    n = recv(fd, buf.data(), buf.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw_errno("recv");
  buf.resize(static_cast<std::size_t>(n));
  return text::encode_utf8(text::decode_utf8(buf));
}

bool is_timeout(const std::system_error& e) { return is_timeout(e.code().value()); }

}  // namespace taluvex::coin_link
