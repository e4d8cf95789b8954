// The session daemon's logger, "taluvex-session", and the daemon's logging set-up.
#pragma once

#include <spdlog/logger.h>

#include <memory>

#include "common/base/fmt.hpp"

namespace taluvex::session {

std::shared_ptr<spdlog::logger> logger();

// Lines without a logger name, the daemon's own at the level of TALUVEX_LOG_LEVEL and the
// shared modules' at WARNING and above only. False, with the reason on standard error, for
// an unknown level: the caller exits non-zero before its first line.
bool setup_logging();

}  // namespace taluvex::session
