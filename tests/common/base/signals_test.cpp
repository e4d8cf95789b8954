// Signals as events read on a normal thread.
#include "common/base/signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

using namespace std::chrono_literals;

TEST(Signals, BecomeEventsReadOnANormalThread) {
  taluvex::signals::SignalSet set{SIGUSR1, SIGUSR2};
  EXPECT_EQ(set.wait(0ms), std::nullopt);
  // Blocked, so delivery cannot run a handler or end the process: it waits in the set.
  raise(SIGUSR2);
  EXPECT_EQ(set.wait(1000ms), SIGUSR2);
  EXPECT_EQ(set.wait(0ms), std::nullopt);
}
