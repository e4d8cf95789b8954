#include "api/logger.hpp"

#include "common/base/log.hpp"

namespace taluvex::api {

std::shared_ptr<spdlog::logger> logger() {
  static const std::shared_ptr<spdlog::logger> instance = log::get("taluvex_api");
  return instance;
}

}  // namespace taluvex::api
