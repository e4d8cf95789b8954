// Where a test steps into a LAN change: the start of the delayed shell that moves the LAN once
// the route has answered. Replaced only through a guard (common/base/seams.hpp), while no change
// runs.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/base/command.hpp"
#include "common/base/seams.hpp"

namespace taluvex::admin::network {

struct LanChangeSeams {
  // Starts the delayed shell's argv; throws std::system_error when it cannot.
  std::function<void(const std::vector<std::string>& argv)> spawn = command::spawn_detached;
};

LanChangeSeams& lan_change_seams();

}  // namespace taluvex::admin::network
