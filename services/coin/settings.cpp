#include "coin/settings.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "common/text.hpp"

namespace taluvex::coin {

std::int64_t config_int(const Config& cfg, const std::string& key) {
  const auto it = cfg.find(key);
  if (it == cfg.end()) throw std::runtime_error(fmt::format("setting {} is missing", key));
  const auto value = text::parse_int(it->second);
  if (!value) {
    throw std::runtime_error(
        fmt::format("setting {} is not a whole number: {}", key, text::repr(it->second)));
  }
  return *value;
}

}  // namespace taluvex::coin
