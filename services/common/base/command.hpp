// The one way to run a host command: an argv (never a shell string) with a time-out, exit
// status and both output streams captured. A missing binary, a time-out or a non-zero exit
// is reported in the result, never thrown.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace taluvex::command {

struct Result {
  int exit_code = -1;      // the command's exit status; -1 when it did not run or was killed
  int term_signal = 0;     // the signal that ended the command, 0 when it exited by itself
  std::string out;         // standard output
  std::string err;         // standard error
  bool not_found = false;  // the program does not exist or could not be started
  bool timed_out = false;  // killed (with its process group) at the time-out
  std::string error;       // one line saying what went wrong, empty on success

  bool ok() const { return exit_code == 0 && !timed_out && !not_found; }
  // The command's own message for a failure: stderr, else stdout, else error, trimmed.
  std::string message() const;
};

struct Options {
  std::chrono::milliseconds timeout{10000};
  std::string input;  // written to the command's standard input, then closed
};

Result run(const std::vector<std::string>& argv, const Options& options = {});

// Variables set in the command's copy of our environment, replacing values already there.
using Environment = std::vector<std::pair<std::string, std::string>>;
Result run(const std::vector<std::string>& argv, const Options& options, const Environment& env);

// The argv as a log line, with the word after any argument ending in "password" (and the
// value of any "...password=value" argument) replaced by "***".
std::string describe(const std::vector<std::string>& argv);

// Starts argv detached and returns at once: in a session of its own, its standard streams on
// /dev/null, no descriptor of ours, not our child (an intermediate shell starts it in the
// background and exits), so it outlives this process and is never waited for. Its exit status
// and output are lost. Throws std::system_error when it cannot be started.
void spawn_detached(const std::vector<std::string>& argv);

// The argv of a fixed shell script run after delay_s seconds, for actions that would cut the
// connection answering the caller (a restart, a reboot, an address move): the script's
// variable values are its positional parameters ("$1", ...), never spliced into its text.
std::vector<std::string> delayed_script(int delay_s, std::string_view script,
                                        const std::vector<std::string>& values = {});
// The argv of a command run after delay_s seconds.
std::vector<std::string> delayed_command(int delay_s, const std::vector<std::string>& argv);

// Resolves a program name through PATH; absolute and relative paths are taken as given.
std::string find_program(const std::string& name);

}  // namespace taluvex::command
