// What the nm source files share and nothing outside them uses.
#pragma once

#include <spdlog/logger.h>

#include <memory>

namespace taluvex::nm::internal {

const std::shared_ptr<spdlog::logger>& logger();

}  // namespace taluvex::nm::internal
