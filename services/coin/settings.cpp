/*
 * Looks settings up in the loaded map and turns a missing or malformed one into an exception that
 * names its key.
 */
#include "coin/settings.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "common/base/text.hpp"

namespace taluvex::coin {

// The reference points into cfg, so it is valid only while that entry exists.
const std::string& config_text(const Config& cfg, const std::string& key) {
  const auto it = cfg.find(key);
  if (it == cfg.end()) throw std::runtime_error(fmt::format("setting {} is missing", key));
  return it->second;
}

std::int64_t config_int(const Config& cfg, const std::string& key) {
  const std::string& stored = config_text(cfg, key);
  const auto value = text::parse_int(stored);
  if (!value) {
    throw std::runtime_error(
        fmt::format("setting {} is not a whole number: {}", key, text::repr(stored)));
  }
  return *value;
}

}  // namespace taluvex::coin
