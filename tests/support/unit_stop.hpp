// A program stopped as systemd stops the unit that runs it, for the tests of what a service
// does on its stop signal. systemd starts a service's main process in a session of its own,
// and the commands it runs stay in that session: here the session stands for the unit's
// control group. A command that starts a session of its own leaves it here, though under
// systemd it stays in the unit; the tests that use this start none.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <set>
#include <thread>

namespace taluvex::testing {

enum class KillMode { control_group, mixed, process };

// The KillMode= of a unit file; control-group, systemd's default, when it sets none.
KillMode kill_mode(const std::filesystem::path& unit_file);

// The processes of the session whose leader is leader (also once the leader has gone).
std::set<pid_t> session_processes(pid_t leader);

// A stop of the unit whose main process is main, started in a session of its own. At once:
// SIGTERM, then SIGCONT, to the main process (mixed, process) or to every process of the unit
// (control-group). systemd repeats that for the processes that appear while it signals, until
// it finds none: a race a command the program starts on the signal loses now and then, which a
// test plays out by holding that command and calling next_round(). Once the main process has
// exited, what is left of the unit gets SIGKILL (mixed) or SIGTERM (control-group) at once;
// everything left when this ends, SIGKILL. The main process is not reaped here.
class UnitStop {
 public:
  UnitStop(pid_t main, KillMode mode);
  ~UnitStop();
  UnitStop(const UnitStop&) = delete;
  UnitStop& operator=(const UnitStop&) = delete;

  // The round of signals for the processes that appeared since the last one.
  void next_round();

 private:
  void signal_unit(int sig, bool only_new);

  pid_t main_;
  KillMode mode_;
  std::set<pid_t> signalled_;
  std::thread after_exit_;
};

}  // namespace taluvex::testing
