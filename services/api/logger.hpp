// The service's one logger, "taluvex_api".
#pragma once

#include <spdlog/logger.h>

#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

#include "common/base/fmt.hpp"

namespace taluvex::log {
class AsyncLogger;
}

namespace taluvex::api {

std::shared_ptr<spdlog::logger> logger();

// Queued lines of one connection's peer that a host looping logins repeats at will: its
// connect, its refusal and its close. They go through the peer address's spell
// (log::AsyncLogger), so that such a host writes a few lines every ten seconds, not three a try.
inline constexpr std::size_t PEER_LOG_QUEUE = 256;

// The line through the peer's spell of `lines`; straight to the logger without one.
void peer_text(log::AsyncLogger* lines, std::string_view peer, spdlog::level::level_enum level,
               std::string_view text);

template <typename... Args>
void peer_line(log::AsyncLogger* lines, std::string_view peer, spdlog::level::level_enum level,
               fmt::format_string<Args...> format, Args&&... args) {
  peer_text(lines, peer, level, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace taluvex::api
