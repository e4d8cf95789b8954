/*
 * Puts one short text exchange under the slot, status and unstored calls. send_command opens a new
 * socket, sends the command line and returns the stripped reply; its callers then hold that text
 * against the form they expect and throw CoinIpcError when it differs. An errno raised while
 * connecting, sending or receiving is worded by failure_message, with the first exception nested
 * inside.
 */
#include "common/access/coin_link.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <system_error>

#include "common/base/json.hpp"
#include "common/base/sys_error.hpp"
#include "common/base/text.hpp"
#include "common/base/unix_socket.hpp"

namespace taluvex::coin_link {

namespace {

constexpr std::size_t REPLY_MAX = 4096;

std::string failure_message(int err) {
  const bool timed_out = unix_socket::is_timeout(err);
  // strerror would describe a socket timeout as "Resource temporarily unavailable", which hides
  // the cause.
  const std::string detail = timed_out ? "timed out" : std::strerror(err);
  if (err == ENOENT) return std::string("coin socket not found at ") + COIN_SOCKET + ": " + detail;
  if (err == ECONNREFUSED) return "coin daemon refused connection: " + detail;
  if (timed_out) return "coin daemon timed out: " + detail;
  return "coin IPC error: " + detail;
}

void connect_to_daemon(int fd) {
  const sockaddr_un addr = unix_socket::address(COIN_SOCKET);
  // Only a connect interrupted by a signal is tried again; any other errno leaves the loop as an
  // exception.
  while (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
    if (errno != EINTR) sys_error::throw_errno("connect");
  }
}

std::string send_command(const std::string& command,
                         std::chrono::milliseconds timeout = DEFAULT_TIMEOUT) {
  unix_socket::Fd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) sys_error::throw_errno("socket");
  unix_socket::set_timeouts(sock.get(), timeout);
  try {
    connect_to_daemon(sock.get());
    unix_socket::send_all(sock.get(), command + "\n");
    // Without the strip, a reply of "ok\n" would fail switch_slot's exact comparison.
    return std::string(text::strip(unix_socket::receive_once(sock.get(), REPLY_MAX)));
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
    // A missing key or a slot_on that is no boolean throws from the same exception family as a
    // syntax error, so one handler covers them.
    return CoinStatus{j.at("slot_on").get<bool>(), j.at("accepted").get<std::int64_t>(),
                      j.at("rejected").get<std::int64_t>()};
  } catch (const nlohmann::json::exception&) {
    std::throw_with_nested(CoinIpcError("could not parse status JSON: " + text::repr(reply)));
  }
}

std::int64_t unstored() {
  const std::string reply = send_command("unstored");
  const std::optional<std::int64_t> count = text::parse_int(reply);
  // "0" passes as a real answer, while "-1" or unreadable text is refused rather than read as no
  // coins waiting.
  if (!count || *count < 0) {
    throw CoinIpcError("unexpected response to 'unstored': " + text::repr(reply));
  }
  return *count;
}

}  // namespace taluvex::coin_link
