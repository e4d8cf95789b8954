#include "pppoe/processes.hpp"

#include <signal.h>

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

}  // namespace

SignalOutcome signal_named(std::int64_t pid, std::string_view name, int sig) {
  if (pid <= 1) return {Delivery::refused, fmt::format("pid {} names no single process", pid)};
  const std::optional<std::string> comm = comm_of(pid);
  if (!comm) return {Delivery::gone, ""};
  if (*comm != name) {
    return {Delivery::refused,
            fmt::format("process {} is {}, not {}", pid, text::repr(*comm), name)};
  }
  if (kill(static_cast<pid_t>(pid), sig) == 0) return {Delivery::sent, ""};
  if (errno == ESRCH) return {Delivery::gone, ""};
  return {Delivery::failed, std::strerror(errno)};
}

bool is_running(std::int64_t pid, std::string_view name) {
  // A failure other than "no such process" (permission denied) still means it exists.
  const Delivery d = signal_named(pid, name, 0).delivery;
  return d == Delivery::sent || d == Delivery::failed;
}

}  // namespace taluvex::pppoe
