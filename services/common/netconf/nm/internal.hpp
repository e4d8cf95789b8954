// What the nm source files share and nothing outside them uses.
#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <string>
#include <vector>

#include "common/base/fmt.hpp"
#include "common/netconf/nm.hpp"

namespace taluvex::nm::internal {

const std::shared_ptr<spdlog::logger>& logger();

// `nmcli connection add` with the arguments, then `connection up` of the profile, 30 s each:
// (true, "") or the failing call's stderr. No up after a failed add.
Result add_then_up(const std::vector<std::string>& add_args, const char* profile);

// A random (version 4) UUID, for a keyfile this module writes.
std::string random_uuid();

}  // namespace taluvex::nm::internal
