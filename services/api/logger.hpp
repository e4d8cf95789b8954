// The service's one logger, "taluvex_api".
#pragma once

#include <spdlog/logger.h>

#include <memory>

#include "common/base/fmt.hpp"

namespace taluvex::api {

std::shared_ptr<spdlog::logger> logger();

}  // namespace taluvex::api
