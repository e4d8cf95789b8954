// Where a test steps into the password derivations: a derivation that found every turn taken
// and is about to wait for one, so that a test sees the limit hold without timing it.
// Replaced only through a guard (ScopedSeams).
#pragma once

#include <functional>

#include "common/base/seams.hpp"

namespace taluvex::admin::password {

struct Seams {
  std::function<void()> waiting_for_turn{};
};

// The defaults, but while a ScopedSeams lives.
extern ::taluvex::seams::Slot<Seams> installed_seams;
using ScopedSeams = ::taluvex::seams::Scoped<installed_seams>;

}  // namespace taluvex::admin::password
