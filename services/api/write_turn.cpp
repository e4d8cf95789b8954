/*
 * Lends one process-wide mutex as a lock; try_lock_for's result is discarded because the lock
 * records ownership itself.
 */
#include "api/write_turn.hpp"

namespace taluvex::api {

namespace {

std::timed_mutex g_writer;

}  // namespace

std::unique_lock<std::timed_mutex> write_turn() {
  std::unique_lock turn(g_writer, std::defer_lock);
  static_cast<void>(turn.try_lock_for(WRITE_TURN_LIMIT));
  return turn;
}

}  // namespace taluvex::api
