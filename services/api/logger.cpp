#include "api/logger.hpp"

#include "common/base/log.hpp"

namespace taluvex::api {

std::shared_ptr<spdlog::logger> logger() {
  static const std::shared_ptr<spdlog::logger> instance = log::get("taluvex_api");
  return instance;
}

void peer_text(log::AsyncLogger* lines, std::string_view peer, spdlog::level::level_enum level,
               std::string_view text) {
  if (lines) {
    lines->log(level, peer, text);
  } else {
    logger()->log(level, text);
  }
}

}  // namespace taluvex::api
