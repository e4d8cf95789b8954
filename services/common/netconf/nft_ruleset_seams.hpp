// Where a test steps into a load of the ruleset.
#pragma once

#include <functional>

#include "common/base/seams.hpp"

namespace taluvex::nft_ruleset::internal {

struct LoadSeams {
  // Once a load has read the live table's run-time state, before it loads.
  std::function<void()> state_read{};
};
// None set, but while a ScopedLoadSeams lives.
extern seams::Slot<LoadSeams> installed_load_seams;
using ScopedLoadSeams = seams::Scoped<installed_load_seams>;

}  // namespace taluvex::nft_ruleset::internal
