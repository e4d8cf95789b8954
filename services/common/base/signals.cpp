/*
 * Turns chosen signals into data: the constructor blocks them and opens a signalfd for the same
 * set, and wait polls that descriptor and reads one record.
 */
#include "common/base/signals.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "common/base/sys_error.hpp"

namespace taluvex::signals {

void ignore_sigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

SignalSet::SignalSet(std::initializer_list<int> signals) {
  sigset_t mask;
  sigemptyset(&mask);
  for (const int s : signals) sigaddset(&mask, s);
  // pthread_sigmask answers the error instead of setting errno.
  if (const int err = pthread_sigmask(SIG_BLOCK, &mask, nullptr); err != 0) {
    sys_error::throw_errno(err, "pthread_sigmask");
  }
  // Opened after the blocking, because a signal that is not blocked would still take its normal
  // action.
  fd_ = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd_ < 0) sys_error::throw_errno("signalfd");
}

SignalSet::~SignalSet() {
  if (fd_ >= 0) close(fd_);
}

std::optional<int> SignalSet::wait(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  const int n = poll(&p, 1, static_cast<int>(timeout.count()));
  // A poll that fails or is interrupted looks like a time-out to the caller.
  if (n <= 0) return std::nullopt;
  signalfd_siginfo info{};
  if (read(fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return std::nullopt;
  return static_cast<int>(info.ssi_signo);
}

}  // namespace taluvex::signals
