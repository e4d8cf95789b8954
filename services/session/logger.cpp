#include "session/logger.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "common/base/fmt.hpp"
#include "common/base/log.hpp"

namespace taluvex::session {

std::shared_ptr<spdlog::logger> logger() {
  static const std::shared_ptr<spdlog::logger> instance = log::get("taluvex-session");
  return instance;
}

bool setup_logging() {
  if (!log::setup()) return false;
  const spdlog::level::level_enum level = spdlog::get_level();
  // Every other logger, and every one made later, takes the global level.
  spdlog::set_level(std::max(level, spdlog::level::warn));
  logger()->set_level(level);
  return true;
}

}  // namespace taluvex::session
