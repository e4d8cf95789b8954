/*
 * Turns PinMap and Summary into ordered JSON objects, with the pin map nested through its own
 * overload.
 */
#include "common/config/hardware_json.hpp"

namespace taluvex::hardware {

void to_json(nlohmann::ordered_json& j, const PinMap& pins) {
  j = {{"pulse_line", pins.pulse_line}, {"slot_power_line", pins.slot_power_line}};
}

void to_json(nlohmann::ordered_json& j, const Summary& s) {
  // Starts from an empty object, so nothing j held before survives, and assignment order becomes
  // output order.
  j = nlohmann::ordered_json::object();
  j["arch"] = s.arch;
  j["board_model"] = s.board_model;
  j["board_key"] = s.board_key;
  j["default_role"] = s.default_role;
  j["supports_vendo"] = s.supports_vendo;
  j["gpio_defaults"] = s.gpio_defaults;
  j["gpio_validated"] = s.gpio_validated;
  j["expected_identity_source"] = s.expected_identity_source;
}

}  // namespace taluvex::hardware
