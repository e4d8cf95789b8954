// Where a test steps into the relay. The routes read these on every relay, so they are replaced
// only while no relay runs, and only through a guard (ScopedSeams).
#pragma once

#include <chrono>
#include <functional>

#include "common/base/http_client.hpp"
#include "common/base/seams.hpp"
#include "portal/relay.hpp"

namespace taluvex::portal::relay {

struct Seams {
  // The turns the routes take; none: the program's own. A test's boards start unknown, and
  // with no back-off its failing cases in a row each reach the board.
  BoardTurns* turns = nullptr;
  // Called as a relay starts on its worker, before it looks anything up: a test holds the
  // share's workers there.
  std::function<void()> starting{};
  // Called when a relay starts to wait for its turn, with the turns' lock held: it must not
  // take a turn itself.
  std::function<void()> waiting{};
  // How long a look and a change wait for their turn.
  std::chrono::nanoseconds look_wait = LOOK_WAIT;
  std::chrono::nanoseconds change_wait = CHANGE_WAIT;
  // One exchange with a board.
  std::function<http_client::Reply(const http_client::Request&)> send = http_client::send;
};

// The defaults, but while a ScopedSeams lives.
extern ::taluvex::seams::Slot<Seams> installed_seams;
inline const Seams& seams() { return installed_seams.get(); }
using ScopedSeams = ::taluvex::seams::Scoped<installed_seams>;

}  // namespace taluvex::portal::relay
