// The daemon's copy of the config table, read once at start, and the whole-number reading
// its users share.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace taluvex::coin {

using Config = std::map<std::string, std::string>;

// The setting's text. Throws std::runtime_error naming the key when it is missing.
const std::string& config_text(const Config& cfg, const std::string& key);

// The setting as a decimal whole number (blanks around it allowed). Throws
// std::runtime_error naming the key when it is missing or not a whole number.
std::int64_t config_int(const Config& cfg, const std::string& key);

}  // namespace taluvex::coin
