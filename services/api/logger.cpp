#include "api/logger.hpp"

#include "common/base/log.hpp"

namespace taluvex::api {

std::shared_ptr<spdlog::logger> logger() {
  static const std::shared_ptr<spdlog::logger> instance = log::get("taluvex_api");
  return instance;
}

void PeerLines::hold_connect(std::string text) {
  connect_ = std::move(text);
  connect_at_ = spdlog::log_clock::now();
}

void PeerLines::release_connect() {
  if (connect_.empty()) return;
  // A host's try is told by what ended it, a line that names its address and segment as well:
  // its connect is a detail, and at its level it would take the place of that line in the
  // spell.
  if (spells_ && !session_) {
    spells_->log(spdlog::level::debug, peer_, connect_, connect_at_);
    queued_ = true;
  } else {
    logger()->log(connect_at_, spdlog::source_loc{}, spdlog::level::info, connect_);
  }
  connect_.clear();
}

void PeerLines::text(spdlog::level::level_enum level, std::string_view text) {
  release_connect();
  if (spells_ && !session_) {
    spells_->log(level, peer_, text);
    queued_ = true;
  } else {
    logger()->log(level, text);
  }
}

void PeerLines::begin_session() {
  if (session_) return;
  if (queued_) spells_->flush();
  session_ = true;
  release_connect();
}

}  // namespace taluvex::api
