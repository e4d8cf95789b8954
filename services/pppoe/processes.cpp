#include "pppoe/processes.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "common/base/files.hpp"
#include "common/base/text.hpp"

namespace taluvex::pppoe {

namespace {

// The process's name as the kernel keeps it; none when there is no such process.
std::optional<std::string> comm_of(std::int64_t pid) {
  try {
    std::string comm = files::read_all(fmt::format("/proc/{}/comm", pid));
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return comm;
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

// A handle on the process that holds pid now: a signal sent through it reaches that process
// or none, whatever takes the pid over between the checks and the signal. (Debian 12's
// <sys/pidfd.h> declares its two calls without C linkage, so they go through syscall.)
class Handle {
 public:
  explicit Handle(std::int64_t pid)
      : fd_(static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0U))),
        error_(errno) {}
  ~Handle() {
    if (fd_ >= 0) close(fd_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  // None when the handle could be opened; otherwise the outcome that ends the attempt.
  std::optional<SignalOutcome> failure() const {
    if (fd_ >= 0) return std::nullopt;
    if (error_ == ESRCH) return SignalOutcome{Delivery::gone, ""};
    return SignalOutcome{Delivery::failed, std::strerror(error_)};
  }

  SignalOutcome send(int sig) const {
    if (syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0U) == 0) return {Delivery::sent, ""};
    if (errno == ESRCH) return {Delivery::gone, ""};
    return {Delivery::failed, std::strerror(errno)};
  }

 private:
  int fd_;
  int error_;
};

// started, when given, is the start the process must have; one that holds none is refused.
SignalOutcome checked_signal(std::int64_t pid, std::string_view name,
                             const std::optional<std::int64_t>* started, int sig) {
  if (pid <= 1) return {Delivery::refused, fmt::format("pid {} names no single process", pid)};
  const Handle handle(pid);
  if (std::optional<SignalOutcome> failed = handle.failure()) return *failed;
  const std::optional<std::string> comm = comm_of(pid);
  if (!comm) return {Delivery::gone, ""};
  if (*comm != name) {
    return {Delivery::refused,
            fmt::format("process {} is {}, not {}", pid, text::repr(*comm), name)};
  }
  if (started) {
    if (!*started) {
      return {Delivery::refused, "its session file records no start time"};
    }
    const std::optional<std::int64_t> now_started = subscriber_link::process_start(pid);
    if (!now_started) return {Delivery::gone, ""};
    if (*now_started != **started) {
      return {Delivery::refused,
              fmt::format("process {} started at {}, not at {} as its session file says: "
                          "another {} holds the pid now",
                          pid, *now_started, **started, name)};
    }
  }
  return handle.send(sig);
}

}  // namespace

SignalOutcome signal_named(std::int64_t pid, std::string_view name, int sig) {
  return checked_signal(pid, name, nullptr, sig);
}

SignalOutcome signal_session(const subscriber_link::Session& session, std::string_view name,
                             int sig) {
  return checked_signal(session.pid, name, &session.started, sig);
}

bool is_running(std::int64_t pid, std::string_view name) {
  // A failure other than "no such process" (permission denied) still means it exists.
  const Delivery d = signal_named(pid, name, 0).delivery;
  return d == Delivery::sent || d == Delivery::failed;
}

}  // namespace taluvex::pppoe
