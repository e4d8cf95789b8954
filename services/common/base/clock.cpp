/*
 * Reads the system's wall and monotonic clocks, or a pinned value in place of either. Each clock
 * has its own atomic flag and value, read without a lock; the mutex guards only the hook that
 * sleeps run under a pinned wall clock.
 */
#include "common/base/clock.hpp"

#include <time.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>
#include <utility>

namespace taluvex::clock {

namespace {

std::atomic<bool> g_pinned{false};
std::atomic<double> g_pinned_at{0.0};
std::atomic<bool> g_monotonic_pinned{false};
std::atomic<std::int64_t> g_monotonic_pinned_at{0};
std::mutex g_hook_mutex;
std::function<void(double)> g_pinned_sleep_hook;

}  // namespace

double now() {
  if (g_pinned.load()) return g_pinned_at.load();
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Floor also rounds times before 1970 down: -0.5 gives -1, where a bare cast gives 0.
std::int64_t now_unix() { return static_cast<std::int64_t>(std::floor(now())); }

std::int64_t monotonic_ns() {
  if (g_monotonic_pinned.load()) return g_monotonic_pinned_at.load();
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void pin(double unix_seconds) {
  // Value before flag, so a reader that finds the clock newly pinned never gets a time left by an
  // earlier pin.
  g_pinned_at.store(unix_seconds);
  g_pinned.store(true);
}

void advance(double seconds) {
  double at = g_pinned_at.load();
  // A failed exchange reloads at, so concurrent advances of 5 and 3 from 100 reach 108.
  while (!g_pinned_at.compare_exchange_weak(at, at + seconds)) {
  }
}

void unpin() { g_pinned.store(false); }

void pin_monotonic(std::int64_t ns) {
  g_monotonic_pinned_at.store(ns);
  g_monotonic_pinned.store(true);
}

void advance_monotonic(std::int64_t ns) { g_monotonic_pinned_at.fetch_add(ns); }

void unpin_monotonic() { g_monotonic_pinned.store(false); }

void sleep_for(std::chrono::duration<double> duration) {
  if (!g_pinned.load()) {
    std::this_thread::sleep_for(duration);
    return;
  }
  advance(duration.count());
  if (g_monotonic_pinned.load()) {
    advance_monotonic(static_cast<std::int64_t>(std::llround(duration.count() * 1e9)));
  }
  std::function<void(double)> hook;
  {
    // Copied out so the hook runs unlocked and may itself call on_pinned_sleep without deadlock.
    std::lock_guard lock(g_hook_mutex);
    hook = g_pinned_sleep_hook;
  }
  if (hook) hook(duration.count());
}

void on_pinned_sleep(std::function<void(double seconds)> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_pinned_sleep_hook = std::move(hook);
}

}  // namespace taluvex::clock
