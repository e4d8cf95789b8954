// Wall and monotonic time for every module. Tests may pin either clock so that billing,
// expiry and throttle code can be driven through time without sleeping.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace taluvex::clock {

// The wall clock moved against the monotonic clock by more than this has been set (a time
// sync's step, an operator's fix), not slewed: a slew moves both clocks together. Stamps taken
// on it before are off by the step; within this much they are taken as one clock.
inline constexpr std::int64_t STEP_TOLERANCE_S = 2;

// Unix time in seconds, with the fraction.
double now();
// Unix time truncated to whole seconds.
std::int64_t now_unix();
// CLOCK_MONOTONIC in nanoseconds.
std::int64_t monotonic_ns();

// Pins the wall clock at the given unix time until unpin(); advance() moves a pinned clock.
void pin(double unix_seconds);
void advance(double seconds);
void unpin();

// The same for the monotonic clock, apart from the wall clock: waits with a time-out read it
// too, so a test pins it only around code that expires things by it.
void pin_monotonic(std::int64_t ns);
void advance_monotonic(std::int64_t ns);
void unpin_monotonic();

// Waits for the duration. While the wall clock is pinned nothing waits: the pinned clock moves
// on by the duration instead (and so does the monotonic clock when it is pinned too), then the
// hook set by on_pinned_sleep runs on the sleeping thread. Code that paces itself by sleeps then runs through minutes of its time at once, and
// a test can step in at any of its sleeps.
void sleep_for(std::chrono::duration<double> duration);
// Replaces the hook (an empty one: none). It gets the seconds of the sleep.
void on_pinned_sleep(std::function<void(double seconds)> hook);

}  // namespace taluvex::clock
