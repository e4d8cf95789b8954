// The service's one logger, "taluvex_api", and the lines of a connection's peer.
#pragma once

#include <spdlog/logger.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/base/fmt.hpp"

namespace taluvex::log {
class AsyncLogger;
}

namespace taluvex::api {

std::shared_ptr<spdlog::logger> logger();

// Queued lines of the connections' peers: any host can connect again and again, and every line
// its connections cause goes through its address's spell (log::AsyncLogger), so that such a
// host writes a few lines every ten seconds, not one or more a try.
inline constexpr std::size_t PEER_LOG_QUEUE = 256;

// The lines of one connection. Until its peer logs in they go through the peer address's
// spell; a login begins a board's session, whose lines are written as they are, after every
// line of the connection queued before (a board's lines keep their order). The connect line
// waits for the connection's next line or its end, and goes the way that line goes: a board's
// session begins with it, a host's try has it at DEBUG in its spell.
class PeerLines {
 public:
  // Without spells: every line written as it is.
  PeerLines() = default;
  PeerLines(log::AsyncLogger* spells, std::string peer) : spells_(spells), peer_(std::move(peer)) {}

  void hold_connect(std::string text);
  void text(spdlog::level::level_enum level, std::string_view text);
  template <typename... Args>
  void line(spdlog::level::level_enum level, fmt::format_string<Args...> format, Args&&... args) {
    text(level, fmt::format(format, std::forward<Args>(args)...));
  }
  // The peer logged in as a board.
  void begin_session();
  bool in_session() const { return session_; }

 private:
  void release_connect();

  log::AsyncLogger* spells_ = nullptr;
  std::string peer_;
  std::string connect_;
  spdlog::log_clock::time_point connect_at_{};
  bool queued_ = false;  // a line of this connection went to the spells' queue
  bool session_ = false;
};

}  // namespace taluvex::api
