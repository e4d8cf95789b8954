// The pulse finder: for up to five minutes a thread listens for falling edges on every header
// line at once (pull-up on), and records each with its line's label, so that the operator
// drops a coin and reads which line carries the acceptor's pulses. The coin daemon is stopped
// meanwhile and started again at the end when it ran. The slot power line is left
// unrequested, listed among the skipped lines.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>

#include "admin/hardware/gpio_tools.hpp"
#include "common/base/json.hpp"

namespace taluvex::admin::gpio_tools {

inline constexpr std::int64_t PULSE_FINDER_HARD_CAP_SECS = 300;

// POST /system/pulse-finder/start and /stop: the redirect.
std::string system_pulse_finder_start(const ClientIp& ip);
std::string system_pulse_finder_stop(const ClientIp& ip);
// GET /api/system/pulse-finder-state.
nlohmann::ordered_json system_pulse_finder_state();

// The run, from hand-off to hand-back; the record must be claimed. The stop token stands for
// the admin's own stop.
void pulse_finder_thread(const std::stop_token& stop, const SlotWiring& wiring);

}  // namespace taluvex::admin::gpio_tools
