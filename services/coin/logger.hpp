// The coin daemon's one logger, "taluvex-coin".
#pragma once

#include <memory>

#include <spdlog/logger.h>

#include "common/base/fmt.hpp"

namespace taluvex::coin {

std::shared_ptr<spdlog::logger> logger();

}  // namespace taluvex::coin
