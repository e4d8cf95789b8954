// Signals as events read on a normal thread, and the signals a test starts with.
#include "common/base/signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

using namespace std::chrono_literals;

TEST(Signals, BecomeEventsReadOnANormalThread) {
  taluvex::signals::SignalSet set{SIGUSR1, SIGUSR2};
  EXPECT_EQ(set.wait(0ms), std::nullopt);
  // Blocked, so delivery cannot run a handler or end the process: it waits in the set.
  raise(SIGUSR2);
  EXPECT_EQ(set.wait(1000ms), SIGUSR2);
  EXPECT_EQ(set.wait(0ms), std::nullopt);
}

// The tests run in the sandbox as the services run on a box: SIGINT and SIGQUIT at their
// defaults, not ignored as a background job of a script would have them. A child started
// here ends at SIGINT; the SIGTERM sent after it ends a child that would ignore it, so that
// the test shows the fault by the signal that ended the child instead of hanging.
TEST(Signals, TestsStartWithInterruptAndQuitAtTheirDefaults) {
  for (const int sig : {SIGINT, SIGQUIT}) {
    struct sigaction now {};
    ASSERT_EQ(sigaction(sig, nullptr, &now), 0);
    EXPECT_NE(now.sa_handler, SIG_IGN) << strsignal(sig);
  }
  posix_spawnattr_t attr;
  ASSERT_EQ(posix_spawnattr_init(&attr), 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  char sleep_program[] = "sleep";
  char forever[] = "600";
  char* argv[] = {sleep_program, forever, nullptr};
  pid_t child = 0;
  const int spawned = posix_spawnp(&child, "sleep", nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  ASSERT_EQ(spawned, 0) << std::strerror(spawned);
  kill(child, SIGINT);
  kill(child, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGINT) << strsignal(WTERMSIG(status));
}
