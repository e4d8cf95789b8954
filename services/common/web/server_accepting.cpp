// Connections are accepted here, by one thread, and handed to the engine's threads in turn:
// the engine would count an address's connections per polling thread (and split the overall
// cap between them), and its threads, each accepting for itself, would take one address's
// connections in no sure order. Counted in the order they came, the connection refused is a
// client's last, not one it opened earlier and may already have sent a request on.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/web/server_internal.hpp"

namespace taluvex::web {

namespace {

// How long the acceptor waits before it tries again when the process is out of descriptors.
constexpr std::chrono::milliseconds STARVED_PAUSE{100};

}  // namespace

// Takes connections off the listening socket in the order they came until woken to end.
void Server::Engine::accept_all() {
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
void Server::Engine::hand_over(int fd, const sockaddr_storage& address, socklen_t length) {
  const auto* peer = reinterpret_cast<const sockaddr*>(&address);
  const Endpoint end = internal::endpoint_of(peer);
  Admission::Outcome outcome = admission.reserve(end, seams.now());
  if (outcome == Admission::Outcome::full && settings.displace_waiting_heads &&
      displace_longest_waiting(false)) {
    outcome = admission.reserve(end, seams.now());
  }
  if (outcome == Admission::Outcome::full && settings.trusted) outcome = reserve_at_door(end);
  if (outcome != Admission::Outcome::taken) {
    ::close(fd);
    return;
  }
  // The engine closes the socket itself when it cannot take it.
  if (MHD_add_connection(daemon, fd, peer, length) != MHD_YES) admission.cancel(end);
}

// Every place under the cap is held and none may be displaced: a place at the door, whose
// connection is judged by its first request. A known device's is not displaced before that
// request is in; with the door full, a new one displaces the door's connection longest waiting.
Server::Engine::Admission::Outcome Server::Engine::reserve_at_door(const Endpoint& end) {
  const internal::Place place = end.peer && known_devices.contains(*end.peer, settings.device_of)
                                    ? internal::Place::known_device
                                    : internal::Place::door;
  Admission::Outcome outcome = admission.reserve(end, seams.now(), place);
  if (outcome == Admission::Outcome::full && displace_longest_waiting(true)) {
    outcome = admission.reserve(end, seams.now(), place);
  }
  return outcome;
}

// Closes the connection that has longest held its place for nothing (waiting for a whole
// request, or with its answers unread), among those under the cap or those at the door, and
// gives its place back at once; false when none does.
bool Server::Engine::displace_longest_waiting(bool at_door) {
  std::optional<Peer> peer;
  internal::Place place = internal::Place::capped;
  {
    const std::lock_guard lock(connections_mutex);
    Connection* longest = nullptr;
    Clock::time_point longest_since;
    for (Connection* conn : connections) {
      if ((conn->place != internal::Place::capped) != at_door) continue;
      const std::lock_guard state(conn->state);
      const std::optional<Clock::time_point> since = internal::displaceable_since(*conn);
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
    place = longest->place;
  }
  admission.release(peer, place);
  log->debug(
      "closed the connection longest waiting for a request or with its answers unread "
      "to take a new one");
  return true;
}

}  // namespace taluvex::web
