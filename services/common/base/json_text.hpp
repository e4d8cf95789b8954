// Exact JSON texts for the places whose peers or tests read them byte for byte:
// ", " between members and ": " after keys, insertion order kept, UTF-8 written raw.
#pragma once

#include <string>

#include "common/base/json.hpp"

namespace taluvex::json_text {

std::string dumps(const nlohmann::ordered_json& value);

}  // namespace taluvex::json_text
