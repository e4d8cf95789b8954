// The pin looper: on its own thread, every header line in turn is driven high for 3 s, then
// low for 3 s, with half a second of rest after each, while the operator watches the
// hardware. The coin daemon is stopped for the sweep and started again after it when it ran.
// The slot power line's on phase (and its rest) is skipped. The first line that cannot be
// driven ends the run, its error kept in the record for the page.
#pragma once

#include <stop_token>
#include <string>

#include "admin/hardware/gpio_tools.hpp"
#include "common/base/json.hpp"

namespace taluvex::admin::gpio_tools {

inline constexpr double GPIO_LOOPER_HIGH_SECS = 3;
inline constexpr double GPIO_LOOPER_LOW_SECS = 3;
inline constexpr double GPIO_LOOPER_REST_SECS = 0.5;
// A run older than this (wall clock, from its start request) stops by itself.
inline constexpr std::int64_t GPIO_LOOPER_HARD_CAP_SECS = 300;

// POST /system/gpio-looper/start and /stop: the redirect.
std::string system_gpio_looper_start(const ClientIp& ip);
std::string system_gpio_looper_stop(const ClientIp& ip);
// GET /api/system/gpio-looper-state.
nlohmann::ordered_json system_gpio_looper_state();

// The run, from hand-off to hand-back; the record must be claimed. The stop token stands for
// the admin's own stop.
void looper_thread(const std::stop_token& stop, const SlotWiring& wiring);

}  // namespace taluvex::admin::gpio_tools
