// The board facts as the JSON object the operator's pages and exports carry: the edge where
// hardware's records become JSON, kept out of hardware.hpp so that its readers need no JSON
// library.
#pragma once

#include "common/base/json.hpp"
#include "common/config/hardware.hpp"

namespace taluvex::hardware {

// Keys in the order of the Summary fields: arch, board_model, board_key, default_role,
// supports_vendo, gpio_defaults (pulse_line, slot_power_line), gpio_validated,
// expected_identity_source. Found by nlohmann's conversions: `nlohmann::ordered_json j = s;`.
void to_json(nlohmann::ordered_json& j, const PinMap& pins);
void to_json(nlohmann::ordered_json& j, const Summary& s);

}  // namespace taluvex::hardware
