/*
 * Signals a running session of processes in stages, finding its members afresh in /proc for each
 * sweep. The constructor sends the first round on the caller's thread, then starts a thread that
 * blocks until the main process exits and signals what is left. That thread reads only main_ and
 * mode_, so signalled_ needs no lock while rounds run on one thread.
 */
#include "unit_stop.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/base/text.hpp"

namespace taluvex::testing {

KillMode kill_mode(const std::filesystem::path& unit_file) {
  std::ifstream in(unit_file);
  if (!in) throw std::runtime_error("cannot read " + unit_file.string());
  std::string value = "control-group";
  for (std::string line; std::getline(in, line);) {
    const std::string_view setting = text::strip(line);
    // The last assignment wins, and 9 is the length of "KillMode=": "KillMode=mixed" leaves
    // "mixed".
    if (setting.starts_with("KillMode=")) value = text::strip(setting.substr(9));
  }
  if (value == "control-group") return KillMode::control_group;
  if (value == "mixed") return KillMode::mixed;
  if (value == "process" || value == "none") return KillMode::process;
  throw std::runtime_error(unit_file.string() + ": unknown KillMode=" + value);
}

std::set<pid_t> session_processes(pid_t leader) {
  std::set<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::optional<std::int64_t> pid = text::parse_int(entry.path().filename().string());
    // A process that ended since the listing makes getsid return -1, which matches no real leader.
    if (pid && getsid(static_cast<pid_t>(*pid)) == leader) found.insert(static_cast<pid_t>(*pid));
  }
  return found;
}

UnitStop::UnitStop(pid_t main, KillMode mode) : main_(main), mode_(mode) {
  signal_unit(SIGTERM, false);
  after_exit_ = std::thread([this] {
    siginfo_t info{};
    // Left unreaped for the test's own wait; a main process the test reaped first ends the
    // wait too.
    while (waitid(P_PID, static_cast<id_t>(main_), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
    const int sig = mode_ == KillMode::mixed           ? SIGKILL
                    : mode_ == KillMode::control_group ? SIGTERM
                                                       : 0;
    if (sig == 0) return;
    for (const pid_t pid : session_processes(main_)) {
      kill(pid, sig);
      kill(pid, SIGCONT);
    }
  });
}

UnitStop::~UnitStop() {
  // Killing the main process first lets waitid return; otherwise join could block forever. The
  // second sweep catches processes that appeared after the first.
  for (const pid_t pid : session_processes(main_)) kill(pid, SIGKILL);
  after_exit_.join();
  for (const pid_t pid : session_processes(main_)) kill(pid, SIGKILL);
}

void UnitStop::next_round() {
  if (mode_ == KillMode::control_group) signal_unit(SIGTERM, true);
}

void UnitStop::signal_unit(int sig, bool only_new) {
  const std::set<pid_t> unit =
      mode_ == KillMode::control_group ? session_processes(main_) : std::set<pid_t>{main_};
  for (const pid_t pid : unit) {
    if (only_new && signalled_.contains(pid)) continue;
    kill(pid, sig);
    // A stopped process acts on a pending SIGTERM only once continued.
    kill(pid, SIGCONT);
    signalled_.insert(pid);
  }
}

}  // namespace taluvex::testing
