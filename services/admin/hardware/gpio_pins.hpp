// The pin map (which lines the coin daemon uses for its pulses and its slot power) and the pin
// test (one line driven to a level for a few seconds while the operator watches). Each answers
// the 303 redirect of its form post.
#pragma once

#include <string>
#include <string_view>

#include "admin/hardware/gpio_tools.hpp"
#include "common/base/json.hpp"

namespace taluvex::admin::gpio_tools {

// POST /system/gpio-pin-map: saves pulse_line and slot_power_line together and restarts the
// coin daemon when either changed. Refused while a GPIO tool runs (the daemon and the tool
// would fight over the lines) and while a customer is paying; no tool starts until it is
// done. Throws when the restart command cannot be run at all (the settings are saved and
// audited then).
std::string system_gpio_pin_map(std::string_view pulse_line, std::string_view slot_power_line,
                                const ClientIp& ip, const Ungated& ungated = run_here);

// POST /system/gpio-test: drives line at value for duration_secs seconds, the coin daemon
// stopped around it when it runs; the gate is held only for the checks and the claim. The
// slot power line's on level is refused (gpio_test_slot_on).
std::string system_gpio_test(std::string_view line, std::string_view value,
                             std::string_view duration_secs, const ClientIp& ip,
                             const Ungated& ungated = run_here);

// The gpio entry of the system data: the two stored lines, their defaults, the pick lists
// (the header lines, after a "(custom: line N)" entry for a stored line that is not one of
// them) and the pin test's list. Throws when the settings cannot be read.
nlohmann::ordered_json gpio_system_entry();

// A pick list of lines ([line, label] pairs, as gpio_system_entry gives them) as a page shows
// it: records {line, label, selected}, selected for the current line. The header's pin names
// belong to the board: a computer without its pin header (an x86 server) has only the GPIO
// chip's line numbers, so there a header line reads "line 12".
nlohmann::json line_choices(const nlohmann::json& pairs, bool pin_header,
                            const nlohmann::json& current = nullptr);

}  // namespace taluvex::admin::gpio_tools
