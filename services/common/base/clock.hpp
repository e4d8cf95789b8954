// Wall and monotonic time for every module. Tests may pin either clock so that billing,
// expiry and throttle code can be driven through time without sleeping.
#pragma once

#include <cstdint>

namespace taluvex::clock {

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

}  // namespace taluvex::clock
