/*
 * Fetches the logger on first use and hands out that same instance afterwards.
 */
#include "coin/logger.hpp"

#include "common/base/log.hpp"

namespace taluvex::coin {

std::shared_ptr<spdlog::logger> logger() {
  static const std::shared_ptr<spdlog::logger> instance = log::get("taluvex-coin");
  return instance;
}

}  // namespace taluvex::coin
