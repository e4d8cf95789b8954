// The admin's GPIO tools as a whole: the GPIO backend the program was built with, the
// threads of the pin looper and the pulse finder, and what the admin does about them when it
// starts and when it stops.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "admin/hardware/gpio_handoff.hpp"
#include "admin/hardware/gpio_state.hpp"
#include "common/gpio/gpio_backend.hpp"

namespace taluvex::admin::gpio_tools {

// The tools use this chip, whatever the coin daemon's gpiochip setting says.
inline constexpr const char* GPIO_CHIP = "/dev/gpiochip0";

// Set once by main(): the libgpiod backend, or a test build's.
void use_backend(gpio::BackendFactory factory);
// A backend with GPIO_CHIP open. Throws gpio::GpioError.
std::unique_ptr<gpio::GpioBackend> open_chip();

// Runs body on the tool's own thread (named name), joining the tool's previous thread first;
// false when no thread could be started. The stop token is asked when the admin stops.
bool start_thread(Tool tool, const char* name, std::function<void(std::stop_token)> body);

// At start-up: a coin daemon left stopped by a killed admin is started again.
void recover();
// When the admin stops (SIGTERM, SIGINT): no tool starts any more, a running looper or finder
// is asked to stop, a pin test finishes, and each gives the coin daemon back before this
// returns.
void stop_all();

// The tools over the admin's serving life: recover() when it begins, stop_all() when it ends.
class Lifetime {
 public:
  Lifetime() { recover(); }
  ~Lifetime() { stop_all(); }
  Lifetime(const Lifetime&) = delete;
  Lifetime& operator=(const Lifetime&) = delete;
};

// Where every tool start's redirect goes.
inline constexpr const char* TOOLS_PAGE = "/system/gpio-tools";

// A tool start's checks after its own validation, then its claim: the busy check (error key
// gpio_busy_<tool>, or gpio_coin_restarting while the pin map's save restarts the coin
// daemon), the coin slot (gpio_slot_in_use: a customer is paying), and the slot
// wiring, which every tool keeps off (server, when it cannot be read). Answers the slot wiring once
// the tool holds the claim, or the redirect that refuses the start, with nothing changed.
std::variant<SlotWiring, std::string> claim_tool(Tool tool);
// The error key of a refused claim: gpio_busy_<tool>, gpio_coin_restarting (the pin map's save
// restarts the coin daemon) or server (the admin is stopping).
std::string refusal_key(const Refusal& refusal);

// The client address of a form post's audit row.
using ClientIp = std::optional<std::string>;
// Runs work with the admin's one-request-at-a-time gate released (the route passes the web
// layer's), so that the other pages answer while a pin test drives a line or the pin map
// restarts the coin daemon.
using Ungated = std::function<void(const std::function<void()>& work)>;
inline void run_here(const std::function<void()>& work) { work(); }

}  // namespace taluvex::admin::gpio_tools
