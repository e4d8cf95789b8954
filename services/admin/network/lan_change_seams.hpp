// Where a test steps into a LAN change: the start of the delayed shell that moves the LAN once
// the route has answered. Replaced only through a guard (ScopedSeams), while no change
// runs.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/base/command.hpp"
#include "common/base/seams.hpp"

namespace taluvex::admin::network {

// Runs the argv (systemd-run starting the delayed shell in its own unit) and returns once the
// unit is queued; throws std::runtime_error when it cannot.
void start_unit(const std::vector<std::string>& argv);

struct LanChangeSeams {
  // Starts the delayed shell through start_unit's argv; throws when it cannot.
  std::function<void(const std::vector<std::string>& argv)> spawn = start_unit;
};

// The defaults, but while a ScopedSeams lives.
extern ::taluvex::seams::Slot<LanChangeSeams> installed_seams;
inline const LanChangeSeams& lan_change_seams() { return installed_seams.get(); }
using ScopedSeams = ::taluvex::seams::Scoped<installed_seams>;

}  // namespace taluvex::admin::network
