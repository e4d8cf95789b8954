// Host commands in a test whose verdict does not hang on the machine's speed. A command's
// time-out (command::run) is read off the monotonic clock: while an UnhurriedCommands lives
// that clock stands still, so a command that answers is never cut at its limit because the
// machine is busy or the test runs under qemu-user; it ends when the command does. A time-out
// is then the test's to make: past_limit() holds the fake command and moves the clock on.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/base/clock.hpp"
#include "support.hpp"

namespace taluvex::testing {

class UnhurriedCommands {
 public:
  UnhurriedCommands() { clock::pin_monotonic(clock::monotonic_ns()); }
  ~UnhurriedCommands() { clock::unpin_monotonic(); }
  UnhurriedCommands(const UnhurriedCommands&) = delete;
  UnhurriedCommands& operator=(const UnhurriedCommands&) = delete;

  // Runs call while the fake command `name` hangs until it is killed, and once the fake has
  // been started moves the clock on by `limit`: the command is timed out as at its limit. The
  // waiting command is then woken (a signal without effect breaks its poll) instead of sleeping
  // out its limit in real time. Should the fake never start, the clock is moved on after two
  // minutes all the same, and the test fails saying so.
  static void past_limit(FakeCommands& fake, const std::string& name,
                         std::chrono::milliseconds limit, const std::function<void()>& call) {
    fake.sleep(name, 3600);
    try {
      past_limit_of_hanging(fake, name, limit, call);
    } catch (...) {
      fake.sleep(name, 0);
      throw;
    }
    fake.sleep(name, 0);
  }

  // The same where the fake's own script hangs (on some arguments only, say, so that the calls
  // after it answer): the clock moves on by `limit` once the next call of `name` has started.
  static void past_limit_of_hanging(FakeCommands& fake, const std::string& name,
                                    std::chrono::milliseconds limit,
                                    const std::function<void()>& call) {
    past_limits_of_hanging(fake, name, {limit}, call);
  }

  // The same for calls that hang one after the other: once the i-th next call of `name` has
  // started, the clock moves on by limits[i]. Each call is started only after the one before
  // it has ended, so each is timed out at its own limit.
  static void past_limits_of_hanging(FakeCommands& fake, const std::string& name,
                                     const std::vector<std::chrono::milliseconds>& limits,
                                     const std::function<void()>& call) {
    const std::size_t calls_before = fake.calls(name).size();
    struct sigaction wake {}, kept {};
    wake.sa_handler = [](int) {};
    // Breaks a poll or a sleep, which no flag restarts, and no read or write.
    wake.sa_flags = SA_RESTART;
    sigaction(SIGUSR2, &wake, &kept);
    const pthread_t caller = pthread_self();
    std::atomic<bool> returned{false};
    std::size_t started = 0;
    std::thread mover([&] {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
      bool moved = false;
      const auto pause = [&] {
        if (moved) pthread_kill(caller, SIGUSR2);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      };
      for (const std::chrono::milliseconds limit : limits) {
        while (fake.calls(name).size() <= calls_before + started && !returned &&
               std::chrono::steady_clock::now() < give_up) {
          pause();
        }
        if (fake.calls(name).size() > calls_before + started) ++started;
        clock::advance_monotonic(std::chrono::nanoseconds(limit).count());
        moved = true;
      }
      while (!returned) pause();
    });
    const auto finish = [&] {
      returned = true;
      mover.join();
      sigaction(SIGUSR2, &kept, nullptr);
    };
    try {
      call();
    } catch (...) {
      finish();
      throw;
    }
    finish();
    EXPECT_EQ(started, limits.size())
        << "calls of the fake " << name << " started within two minutes";
  }
};

}  // namespace taluvex::testing
