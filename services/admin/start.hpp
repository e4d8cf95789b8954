// The admin's start, across its page groups: everything between the logging set-up and
// serving, in order.
#pragma once

#include <string>

#include "admin/frame/admin.hpp"
#include "admin/frame/startup.hpp"

namespace taluvex::admin::startup {

// The primary LAN, the listen address, the start lines, the consistency check, the tables and
// the first-boot notes, and the recovery of an update a restart cut short. Returns the listen
// address and whether the preferred one was missing.
BindChoice start(const std::string& preferred, int port, const Paths& paths);

}  // namespace taluvex::admin::startup
