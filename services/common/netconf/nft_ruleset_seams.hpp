// Where a test steps into a load of the ruleset.
#pragma once

#include <functional>

namespace taluvex::nft_ruleset::internal {

// Called once a load has read the live table's run-time state, before it loads.
struct LoadSeams {
  std::function<void()> state_read{};
};
LoadSeams& load_seams();

}  // namespace taluvex::nft_ruleset::internal
