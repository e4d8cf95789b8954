/*
 * Listens on one IPv4 socket and gives each admitted connection a detached thread. The accept loop
 * polls the listening socket together with an eventfd, asks slots_ for a place and hands socket
 * and place to the new thread, which serves the board, closes the socket and gives the place back.
 * stop() makes the eventfd readable, and nothing here reads it back, so one write reaches every
 * waiter. The threads use the server's members, so the server must outlive them: wait_connections
 * has to return true before it is destroyed.
 */
#include "api/server.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "api/logger.hpp"

namespace taluvex::api {

namespace {

constexpr std::chrono::minutes CAP_WARNING_INTERVAL{1};
constexpr std::chrono::milliseconds ACCEPT_RETRY{100};

// Reads errno, so it has to be called before anything else can change it.
[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

sockaddr_in resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  // Restricting the lookup to IPv4 is what makes the copy into a sockaddr_in below valid. The
  // first address found is used, and the port is set afterwards because getaddrinfo is given no
  // service.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) throw std::runtime_error(gai_strerror(rc));
  sockaddr_in addr{};
  std::memcpy(&addr, found->ai_addr, sizeof addr);
  freeaddrinfo(found);
  addr.sin_port = htons(port);
  return addr;
}

std::string peer_address(const sockaddr_in& addr) {
  char text[INET_ADDRSTRLEN] = {};
  return inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text) ? text : "?";
}

}  // namespace

// Carries what a connection's thread needs through the single pointer that pthread_create passes
// on.
struct ApiServer::Job {
  ApiServer* server;
  Connection conn;
  Slots::Place place;
};

ApiServer::ApiServer(const std::string& host, std::uint16_t port, DbThread& db) : db_(db) {
  const sockaddr_in addr = resolve(host, port);
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  if (stop_fd_ < 0) fail("eventfd");
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) fail("socket");
  const int on = 1;
  if (setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) fail("SO_REUSEADDR");
  // Accepted sockets inherit it, and then tell which interface their SYN came in on.
  if (setsockopt(listen_fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) fail("IP_PKTINFO");
  if (bind(listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
  if (listen(listen_fd_, SOMAXCONN) != 0) fail("listen");
}

ApiServer::~ApiServer() {
  if (listen_fd_ >= 0) close(listen_fd_);
  if (stop_fd_ >= 0) close(stop_fd_);
}

void ApiServer::stop() {
  const std::uint64_t one = 1;
  // Adds one to the eventfd's counter. A repeated stop() only raises a counter that is already
  // readable.
  [[maybe_unused]] const ssize_t n = write(stop_fd_, &one, sizeof one);
}

bool ApiServer::wait_connections(std::chrono::milliseconds limit) {
  return slots_.wait_empty(limit);
}

std::optional<Slots::Place> ApiServer::admit(const std::string& peer) {
  const Slots::Decision d = slots_.admit(peer);
  if (d.verdict == Slots::Verdict::admitted) return d.place;
  const Clock::time_point now = Clock::now();
  std::lock_guard lock(warned_mutex_);
  // Entries a minute old go first, so emplace succeeds, and a warning is written, at most once a
  // minute per address. With refusals at 0, 20 and 61 s, the first and the last are logged; the
  // one at 20 s does not move the stored time. The purge also keeps the map to addresses warned
  // about within the last minute.
  std::erase_if(warned_at_, [&](const auto& e) { return now - e.second >= CAP_WARNING_INTERVAL; });
  if (warned_at_.emplace(peer, now).second) warn_refused(peer, d);
  return std::nullopt;
}

void ApiServer::warn_refused(const std::string& peer, const Slots::Decision& d) {
  if (d.verdict == Slots::Verdict::pending_full) {
    logger()->warn(
        "api: refused a connection from {}: {} connections have not logged in yet (at most {} "
        "of the {} places)",
        peer, d.pending, Slots::MAX_PENDING, Slots::MAX);
    return;
  }
  logger()->warn(
      "api: refused a connection from {}: {} open from it, {} in all (at most {} per address, "
      "{} in all)",
      peer, d.from_peer, d.open, Slots::MAX_PER_PEER, Slots::MAX);
}

void* ApiServer::thread_main(void* arg) {
  std::unique_ptr<Job> job(static_cast<Job*>(arg));
  ApiServer& server = *job->server;
  const Slots::Place place = job->place;
  const ConnectionContext context{server.stop_fd_, server.throttle_, server.db_,
                                  [&server, place] { server.slots_.logged_in(place); },
                                  server.peer_lines_};
  serve_connection(job->conn, context);
  shutdown(job->conn.fd, SHUT_WR);
  close(job->conn.fd);
  // Comes last: once the slots are empty wait_connections returns and the server may be destroyed,
  // so nothing after this line may touch it.
  server.slots_.release(place);
  return nullptr;
}

void ApiServer::start_thread(Connection conn, Slots::Place place) {
  auto job = std::make_unique<Job>(Job{this, std::move(conn), place});
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, CONNECTION_STACK_BYTES);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, &ApiServer::thread_main, job.get());
  pthread_attr_destroy(&attr);
  // On success the thread may already have freed the job, so it is only let go here, not read. On
  // failure the job is still owned here, and the socket and the place are given back below.
  if (rc == 0) {
    (void)job.release();  // the thread owns it now
    return;
  }
  logger()->warn("api: cannot start a thread for {}: {}", job->conn.peer, std::strerror(rc));
  close(job->conn.fd);
  slots_.release(place);
}

void ApiServer::serve() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      logger()->error("api: accept loop poll failed: {}", std::strerror(errno));
      return;
    }
    // Looked at before the accept, so that a stop wins over connections still waiting in the
    // backlog.
    if (fds[1].revents != 0) return;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      // Short of descriptors or memory, the connection stays in the backlog and poll would report
      // it again at once. Waiting up to 100 ms keeps the loop from spinning, and waiting on the
      // stop event lets a stop cut that short. Other errors are retried without a pause.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        logger()->warn("api: accept failed: {}", std::strerror(errno));
        pollfd stop{stop_fd_, POLLIN, 0};
        poll(&stop, 1, static_cast<int>(ACCEPT_RETRY.count()));
      }
      continue;
    }
    Connection conn{fd, peer_address(addr), Clock::now()};
    const std::optional<Slots::Place> place = admit(conn.peer);
    if (!place) {
      close(fd);
      continue;
    }
    start_thread(std::move(conn), *place);
  }
}

}  // namespace taluvex::api
