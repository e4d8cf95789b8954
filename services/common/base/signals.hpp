// Signals as events on a normal thread: the signals are blocked in every thread and read
// from a signalfd, so no handler ever runs application code.
#pragma once

#include <chrono>
#include <initializer_list>
#include <optional>

namespace taluvex::signals {

// Every service ignores SIGPIPE: a peer that went away must never end the process.
void ignore_sigpipe();

class SignalSet {
 public:
  // Blocks the given signals in the calling thread (and so in threads it starts later).
  // Create it in main() before starting any thread.
  explicit SignalSet(std::initializer_list<int> signals);
  ~SignalSet();
  SignalSet(const SignalSet&) = delete;
  SignalSet& operator=(const SignalSet&) = delete;

  // The next pending signal, waiting up to timeout (zero: do not wait).
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // A descriptor that becomes readable when one of the signals is pending, for poll().
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace taluvex::signals
