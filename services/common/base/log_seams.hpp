// Where a test steps into the queued logger: the clock its clients' spells are timed by, so a
// test can hold one spell open however long its requests take. Replaced only through a guard
// (ScopedSeams).
#pragma once

#include <chrono>
#include <functional>

#include "common/base/seams.hpp"

namespace taluvex::log {

struct Seams {
  std::function<std::chrono::steady_clock::time_point()> now{};
};

// The defaults, but while a ScopedSeams lives.
extern ::taluvex::seams::Slot<Seams> installed_seams;
using ScopedSeams = ::taluvex::seams::Scoped<installed_seams>;

}  // namespace taluvex::log
