// A JSON answer as the feature code decides it, sent by the web layer: status and body.
// Bodies are ordered objects, sent as compact text.
#pragma once

#include <string>

#include "common/base/json.hpp"

namespace taluvex::web {

struct JsonAnswer {
  int status = 200;
  nlohmann::ordered_json body;
};

// A refusal or a failure: {"ok": false, "error": error}.
inline JsonAnswer error_answer(int status, const std::string& error) {
  return {status, {{"ok", false}, {"error", error}}};
}

}  // namespace taluvex::web
