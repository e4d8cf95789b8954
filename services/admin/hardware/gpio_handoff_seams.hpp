// Where a test steps into the coin daemon's hand-off: how long the probe may take, so that a
// probe that never answers runs out in a test's time. Replaced only through a guard
// (ScopedSeams), while no tool runs.
#pragma once

#include <chrono>

#include "common/base/seams.hpp"

namespace taluvex::admin::gpio_tools {

// A board at boot or under a flood answers slowly: a probe given up too early would leave the
// daemon running beside the tool.
inline constexpr std::chrono::milliseconds PROBE_TIMEOUT{20000};

struct HandOffSeams {
  std::chrono::milliseconds probe_timeout = PROBE_TIMEOUT;
};

// The defaults, but while a ScopedSeams lives.
extern ::taluvex::seams::Slot<HandOffSeams> installed_seams;
inline const HandOffSeams& handoff_seams() { return installed_seams.get(); }
using ScopedSeams = ::taluvex::seams::Scoped<installed_seams>;

}  // namespace taluvex::admin::gpio_tools
