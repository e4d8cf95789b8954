// libmicrohttpd in its event-driven mode: a few internal threads poll the connections with
// epoll, each its own share; a request whose head and body are in is handed to a worker while
// its connection is suspended, and resumed with the answer, unless its route never blocks and
// is answered on the spot. Only the server's files include microhttpd.h, through
// server_internal.hpp.
#include "common/web/server.hpp"

#include <arpa/inet.h>
#include <linux/tcp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <thread>

#include "common/web/server_internal.hpp"
#include "common/web/server_seams.hpp"

namespace taluvex::web {

namespace {

// How long stop() waits for answers under way to go out before closing every connection.
constexpr std::chrono::seconds STOP_DRAIN{10};
// Polling threads: one per core up to this. A board has one to four cores; on a larger machine
// more would mostly take cores from the workers and the box's other services.
constexpr unsigned POLLING_THREADS_MAX = 4;

unsigned polling_threads() {
  if (const std::optional<unsigned> given = installed_seams.get().polling_threads) return *given;
  return std::clamp(std::thread::hardware_concurrency(), 1U, POLLING_THREADS_MAX);
}

}  // namespace

::taluvex::seams::Slot<Seams> installed_seams;

namespace internal {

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

std::string local_address_text(int fd, std::uint16_t& port) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return {};
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&local);
  if (local.ss_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = in6->sin6_port;
    std::memcpy(&in.sin_addr, &in6->sin6_addr.s6_addr[12], sizeof in.sin_addr);
    return address_text(reinterpret_cast<const sockaddr*>(&in), port);
  }
  return address_text(reinterpret_cast<const sockaddr*>(&local), port);
}

}  // namespace internal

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
  internal::address_text(reinterpret_cast<const sockaddr*>(&bound), bound_port);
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
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ITC |
          MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ERROR_LOG,
      // The logger first, so that what the engine says of the options comes through it too.
      0, nullptr, nullptr, &Engine::on_access, &e, MHD_OPTION_EXTERNAL_LOGGER,
      &Engine::on_error_log, &e, MHD_OPTION_THREAD_POOL_SIZE, threads,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, s.head_max_bytes,
      // Admission holds the cap: the engine's own, split between its threads, never comes first.
      // The engine counts a connection until its thread has closed it, while one displaced or
      // cut gave its place back at once: room for as many again on each thread.
      MHD_OPTION_CONNECTION_LIMIT, 2 * s.connections_max * threads, MHD_OPTION_CONNECTION_TIMEOUT,
      static_cast<unsigned>(s.idle_timeout.count()), MHD_OPTION_URI_LOG_CALLBACK,
      &Engine::on_request_line, &e, MHD_OPTION_NOTIFY_COMPLETED, &Engine::on_completed, &e,
      MHD_OPTION_NOTIFY_CONNECTION, &Engine::on_connection, &e, MHD_OPTION_END);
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
  const internal::Clock::time_point until = internal::Clock::now() + STOP_DRAIN;
  while ((e.suspended > 0 || e.in_flight > 0) && internal::Clock::now() < until) {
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