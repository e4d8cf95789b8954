// The coin daemon's lines, taken and given back. While it runs, the coin daemon (unit
// taluvex-coin) holds the pulse and slot power lines, so a GPIO tool stops the unit before it
// opens the chip and starts it again once its own lines are released, only when it was
// running. A customer paying at the slot is never cut off: a tool does not start while the
// slot is on. And the slot is never left powered: a tool that drove the slot's line writes
// its off level before it lets the line go.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/gpio/gpio_backend.hpp"

namespace taluvex::admin::gpio_tools {

inline constexpr const char* COIN_UNIT = "taluvex-coin";
// Written before a tool stops the coin daemon and removed once a start command has started
// it: an admin killed in between, or whose start failed, finds it at its next start and
// starts the daemon.
inline constexpr const char* HANDOFF_MARKER = "/run/taluvex/gpio-handoff";

// The tool's own log texts of the two halves; each takes the error's text.
struct HandOffTexts {
  std::string_view stop_failed;   // WARNING
  std::string_view start_failed;  // ERROR
};

// systemd could not say whether the coin daemon runs (the probe timed out, could not be run,
// or answered no state), or the unit is on its way up or down: the daemon may hold the lines,
// or take them at any moment, so no tool drives any.
class CoinStateUnknown : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class HandOff {
 public:
  HandOff(std::string_view tool, const HandOffTexts& texts);
  // The first half: asks systemd whether the unit runs (is-active); when it runs, writes the
  // marker and stops it (5 s). A failed stop is logged and the start is still issued at the
  // end. Throws CoinStateUnknown, with nothing stopped, when the probe gives no state or the
  // unit is activating or deactivating.
  void take();
  // Gives back when give_back() was not called.
  ~HandOff();
  // The second half, once: when the first half found the unit running, starts it (10 s) and,
  // once it started, removes the marker.
  void give_back();
  HandOff(const HandOff&) = delete;
  HandOff& operator=(const HandOff&) = delete;

  bool coin_was_active() const { return coin_was_active_; }

 private:
  std::string tool_;
  HandOffTexts texts_;
  bool coin_was_active_ = false;
  bool given_back_ = false;
};

// Whether the coin daemon says its slot is on (a customer is paying). A daemon that does not
// answer on its socket serves no one: false.
bool slot_in_use();

// An admin killed in the middle of a tool left the coin daemon stopped: starts it and, once
// it started, removes the marker.
void start_coin_left_stopped();

// The slot power line as the coin daemon drives it. Only the coin daemon powers the slot, as
// only it counts the coins the acceptor then takes: no tool drives the line to its on level,
// and none requests it otherwise (a pull-up would power an active-high slot).
struct SlotWiring {
  unsigned line = 11;
  bool active_high = true;
  bool off_level() const { return !active_high; }
  // Whether driving line at level high would power the slot.
  bool powers_slot(unsigned driven, bool high) const {
    return driven == line && high == active_high;
  }
};
// The settings slot_power_line and slot_power_active_high; none when they cannot be read
// (a warning is logged): no tool drives a line without knowing the slot's off level.
std::optional<SlotWiring> read_slot_wiring();

// Requests line as an output at level, runs hold while it is held, then lets it go: the
// slot's line is written to the slot's off level first, also when hold failed. Throws the
// GPIO error (or hold's).
void drive(gpio::GpioBackend& chip, unsigned line, bool high, const std::string& consumer,
           const SlotWiring& slot, const std::function<void()>& hold);

}  // namespace taluvex::admin::gpio_tools
