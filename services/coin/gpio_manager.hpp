// The coin acceptor's two GPIO lines: the pulse input (falling edges, pull-up) and the slot
// power output. The pulse loop waits on the input while the socket thread switches the
// output; the two never share a line request.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "coin/settings.hpp"
#include "common/gpio/gpio_backend.hpp"

namespace taluvex::coin {

using gpio::EdgeEvent;
using gpio::GpioBackend;
using gpio::GpioError;

class GpioManager {
 public:
  // Reads gpiochip, pulse_line, slot_power_line and slot_power_active_high, opens the chip
  // and claims both lines with the slot off. Throws on a missing or bad setting and on any
  // GPIO failure; whatever was claimed is released again.
  GpioManager(const Config& cfg, std::unique_ptr<GpioBackend> backend);
  ~GpioManager();
  GpioManager(const GpioManager&) = delete;
  GpioManager& operator=(const GpioManager&) = delete;

  // Throw GpioError on a GPIO failure, and once close() has run.
  void slot_on();
  void slot_off();
  bool slot_is_on();

  // The edges that arrive within the time-out, oldest first; empty when none did.
  std::vector<EdgeEvent> wait_pulse(std::chrono::nanoseconds timeout = std::chrono::seconds(1));

  // Switches the slot off for good, under the lock of the slot operations: every later slot
  // operation fails, so no request can power the acceptor again while the daemon stops. The
  // pulse line stays held, to count the coins still on their way. Never fails.
  void shut_slot() noexcept;
  // shut_slot(), then releases both lines and the chip. Never fails.
  void close() noexcept;

  const std::string& chip_path() const { return chip_path_; }
  int pulse_line() const { return pulse_line_; }
  int slot_line() const { return slot_line_; }
  bool slot_active_high() const { return slot_active_high_; }

 private:
  void drive_slot(bool on, const char* log_line);
  void drive_slot_locked(bool on, const char* log_line);
  void release() noexcept;

  std::string chip_path_;
  int pulse_line_ = 0;
  int slot_line_ = 0;
  bool slot_active_high_ = true;
  std::unique_ptr<GpioBackend> backend_;
  std::optional<gpio::RequestId> slot_request_;
  std::optional<gpio::RequestId> pulse_request_;
  // Slot operations come from the socket thread; close() must not overlap one of them.
  std::mutex slot_mutex_;
  bool slot_shut_ = false;
  bool closed_ = false;
};

}  // namespace taluvex::coin
