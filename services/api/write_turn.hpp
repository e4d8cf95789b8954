// Writes of this process to the state database, one at a time. SQLite's busy handler polls
// with sleeps of up to 100 ms and lets a newcomer overtake a writer that has waited for
// seconds, so with a few hundred board connections writing at once some wait past the busy
// time-out and their sale fails. A thread waiting for its turn here is woken as soon as the
// writer before it is done. The wait is bounded; past it SQLite's own locking decides alone.
#pragma once

#include <chrono>
#include <mutex>

namespace taluvex::api {

inline constexpr std::chrono::seconds WRITE_TURN_LIMIT{5};

// Held for one command that writes; it may not own the turn when the wait ran out.
std::unique_lock<std::timed_mutex> write_turn();

}  // namespace taluvex::api
