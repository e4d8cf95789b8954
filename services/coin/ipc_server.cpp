#include "coin/ipc_server.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "coin/line_limiter.hpp"
#include "coin/logger.hpp"
#include "common/base/json.hpp"
#include "common/base/json_text.hpp"
#include "common/base/sys_error.hpp"
#include "common/base/text.hpp"
#include "common/base/unix_socket.hpp"

namespace taluvex::coin {

namespace {

constexpr int LISTEN_BACKLOG = 5;
constexpr std::size_t MAX_REQUEST = 1024;
constexpr std::chrono::seconds CONNECTION_TIMEOUT{2};
constexpr std::chrono::seconds WARNING_INTERVAL{1};

using sys_error::throw_errno;
using unix_socket::Fd;

// One connection's I/O, with a time-out shown in the warning as "timed out".
template <typename Io>
auto connection_io(Io io) {
  try {
    return io();
  } catch (const std::system_error& e) {
    if (unix_socket::is_timeout(e)) throw std::runtime_error("timed out");
    throw;
  }
}

Fd bind_and_listen() {
  const std::filesystem::path path(SOCKET_PATH);
  std::filesystem::create_directories(path.parent_path());
  // A daemon that was killed leaves its socket file behind.
  std::filesystem::remove(path);
  Fd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) throw_errno("socket");
  const sockaddr_un addr = unix_socket::address(SOCKET_PATH);
  if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
    throw_errno("bind");
  }
  if (listen(listener.get(), LISTEN_BACKLOG) < 0) throw_errno("listen");
  if (chmod(SOCKET_PATH, 0660) < 0) throw_errno("chmod");
  return listener;
}

// A daemon that counts coins but cannot be reached takes no payment: a socket that cannot
// be made is a start-up error.
Fd listen_on_socket_path() {
  try {
    return bind_and_listen();
  } catch (const std::system_error& e) {
    throw std::runtime_error(
        fmt::format("cannot listen on {}: {}", SOCKET_PATH, e.code().message()));
  }
}

// The client closed its end (a client that only shut its sending side still waits).
bool peer_gone(int conn) {
  pollfd p{conn, 0, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & POLLHUP) != 0;
}

bool accept_error_is_transient(int err) {
  return err == EINTR || err == EAGAIN || err == ECONNABORTED || err == EPROTO;
}

}  // namespace

struct IpcServer::Shared {
  std::shared_ptr<GpioManager> gpio;
  std::shared_ptr<const CoinStats> stats;
  std::optional<Fd> listener;
  std::atomic<bool> stop{false};
  Fd wake{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  // Clients that connect and go at once must not flood the log: one warning a second.
  LineLimiter warnings{WARNING_INTERVAL};
  std::string last_warning;
  std::mutex mutex;
  std::condition_variable finished_cv;
  bool finished = false;
  std::atomic<bool> failed{false};

  void warn(const std::string& reason) {
    last_warning = reason;
    const auto held = warnings.admit(std::chrono::steady_clock::now());
    if (!held) return;
    if (*held == 0) {
      logger()->warn("ipc handler error: {}", reason);
    } else {
      logger()->warn("ipc handler error: {} ({} more since the last warning)", reason, *held);
    }
  }

  void flush_warnings() {
    const std::size_t held = warnings.flush(std::chrono::steady_clock::now());
    if (held > 0) {
      logger()->warn("ipc handler error: {} more since the last warning, the last: {}", held,
                     last_warning);
    }
  }

  // Until the held-back warnings are due; no time-out when none are held.
  int poll_timeout_ms() const {
    const auto due = warnings.flush_due();
    if (!due) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        *due - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
  }

  void serve_connection(int conn) {
    try {
      unix_socket::set_timeouts(conn, CONNECTION_TIMEOUT);
      const std::string request =
          connection_io([&] { return unix_socket::receive_once(conn, MAX_REQUEST); });
      // A client that gave up waiting in the queue took the request as failed and acts on
      // that: a slot switched for it now would be powered for nobody, or cut someone off.
      if (peer_gone(conn)) {
        throw std::runtime_error("client gone before its request " +
                                 text::repr(text::strip(request)) + " was served");
      }
      const std::string reply = handle(text::strip(request), *gpio, *stats) + "\n";
      connection_io([&] { unix_socket::send_all(conn, reply); });
    } catch (const std::exception& e) {
      warn(e.what());
    }
  }

  void accept_until_stopped() {
    while (!stop.load()) {
      pollfd fds[2] = {{listener->get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      const int ready = poll(fds, 2, poll_timeout_ms());
      if (ready < 0) {
        if (errno == EINTR) continue;
        throw_errno("poll");
      }
      flush_warnings();
      if (ready == 0 || fds[1].revents != 0) continue;
      Fd conn(accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.get() < 0) {
        if (accept_error_is_transient(errno)) continue;
        throw_errno("accept");
      }
      serve_connection(conn.get());
    }
  }

  void run() {
    std::optional<std::system_error> accept_failure;
    try {
      accept_until_stopped();
    } catch (const std::system_error& e) {
      accept_failure = e;
    }
    flush_warnings();
    listener.reset();
    std::filesystem::remove(SOCKET_PATH);
    if (accept_failure) throw *accept_failure;
  }

  void thread_body() noexcept {
    pthread_setname_np(pthread_self(), "ipc-server");
    try {
      run();
    } catch (const std::exception& e) {
      // The pulse loop sees the flag and ends the run, so that the unit manager starts a
      // daemon that can be reached again.
      logger()->error("ipc: the coin socket stopped: {}", e.what());
      failed.store(true);
    }
    std::lock_guard lock(mutex);
    finished = true;
    finished_cv.notify_all();
  }
};

IpcServer::IpcServer(std::shared_ptr<GpioManager> gpio, std::shared_ptr<const CoinStats> stats)
    : shared_(std::make_shared<Shared>()) {
  if (shared_->wake.get() < 0) throw_errno("eventfd");
  shared_->gpio = std::move(gpio);
  shared_->stats = std::move(stats);
}

IpcServer::~IpcServer() {
  if (!thread_.joinable()) return;
  request_stop();
  join(std::chrono::seconds(2));
}

void IpcServer::start() {
  shared_->listener.emplace(listen_on_socket_path());
  logger()->info("ipc: listening on {}", SOCKET_PATH);
  thread_ = std::thread([shared = shared_] { shared->thread_body(); });
}

bool IpcServer::failed() const { return shared_->failed.load(); }

void IpcServer::request_stop() {
  shared_->stop.store(true);
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(shared_->wake.get(), &one, sizeof one);
}

bool IpcServer::join(std::chrono::milliseconds limit) {
  std::unique_lock lock(shared_->mutex);
  const bool finished =
      shared_->finished_cv.wait_for(lock, limit, [&] { return shared_->finished; });
  lock.unlock();
  if (finished) {
    thread_.join();
  } else {
    thread_.detach();
  }
  return finished;
}

std::string IpcServer::handle(std::string_view line, GpioManager& gpio, const CoinStats& stats) {
  const std::string command = text::lower(text::strip(line));
  logger()->debug("ipc command: {}", text::repr(command));
  if (command == "slot on") {
    gpio.slot_on();
    return "ok";
  }
  if (command == "slot off") {
    gpio.slot_off();
    return "ok";
  }
  if (command == "unstored") return std::to_string(stats.unstored.load());
  if (command == "status") {
    const bool slot_on = gpio.slot_is_on();
    return json_text::dumps(
        nlohmann::ordered_json{{"slot_on", slot_on},
                               {"accepted", stats.accepted.load(std::memory_order_relaxed)},
                               {"rejected", stats.rejected.load(std::memory_order_relaxed)}});
  }
  return "err unknown command";
}

}  // namespace taluvex::coin
