// A JSON answer as the feature code decides it, sent by the web layer: status and body.
// Bodies are ordered objects, sent as compact text.
#pragma once

#include <nlohmann/json.hpp>

namespace taluvex::portal {

struct JsonAnswer {
  int status = 200;
  nlohmann::ordered_json body;
};

}  // namespace taluvex::portal
