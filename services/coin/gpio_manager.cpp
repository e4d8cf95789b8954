/*
 * Translates slot on and off into line levels and decides when switching is still allowed. The
 * constructor claims the slot output and then the pulse input; shut_slot() ends switching while
 * wait_pulse() still delivers edges, and close() gives back both lines and the chip. Slot
 * operations share slot_mutex_ and the two flags, but wait_pulse() takes no lock, so it must not
 * overlap close().
 */
#include "coin/gpio_manager.hpp"

#include <fmt/format.h>

#include <climits>
#include <stdexcept>

#include "coin/logger.hpp"
#include "common/base/text.hpp"

namespace taluvex::coin {

namespace {

int line_offset(const Config& cfg, const std::string& key) {
  const std::int64_t value = config_int(cfg, key);
  // Bounded by INT_MAX so that the casts to int here and to unsigned in the constructor keep the
  // value.
  if (value < 0 || value > INT_MAX) {
    throw std::runtime_error(fmt::format("setting {} is not a line offset: {}", key, value));
  }
  return static_cast<int>(value);
}

}  // namespace

GpioManager::GpioManager(const Config& cfg, std::unique_ptr<GpioBackend> backend)
    : chip_path_(config_text(cfg, "gpiochip")),
      pulse_line_(line_offset(cfg, "pulse_line")),
      slot_line_(line_offset(cfg, "slot_power_line")),
      slot_active_high_(config_int(cfg, "slot_power_active_high") != 0),
      backend_(std::move(backend)) {
  try {
    backend_->open_chip(chip_path_);
    // The off level is part of the request: active-high wiring starts low and active-low wiring
    // starts high.
    slot_request_ = backend_->request_output(static_cast<unsigned>(slot_line_),
                                             "taluvex-coin-slot", !slot_active_high_);
    pulse_request_ = backend_->request_falling_edges_pull_up({static_cast<unsigned>(pulse_line_)},
                                                             "taluvex-coin-pulse");
  } catch (...) {
    // The destructor does not run for a constructor that throws, so whatever was claimed is given
    // back here.
    release();
    throw;
  }
  logger()->info("gpio: chip={} pulse_line={} slot_line={} (active_high={}, currently OFF)",
                 chip_path_, pulse_line_, slot_line_, text::py_bool(slot_active_high_));
}

GpioManager::~GpioManager() {
  std::lock_guard lock(slot_mutex_);
  if (!closed_) release();
}

void GpioManager::slot_on() { drive_slot(true, "slot power → ON"); }

void GpioManager::slot_off() { drive_slot(false, "slot power → OFF"); }

void GpioManager::drive_slot(bool on, const char* log_line) {
  std::lock_guard lock(slot_mutex_);
  if (slot_shut_) throw GpioError("the slot is shut: the daemon is stopping");
  drive_slot_locked(on, log_line);
}

// The caller holds slot_mutex_. With active-low wiring, on gives false (low) and off gives true
// (high).
void GpioManager::drive_slot_locked(bool on, const char* log_line) {
  // Active-low wiring is the same line with the levels swapped.
  backend_->set_value(*slot_request_, on == slot_active_high_);
  logger()->info(log_line);
}

bool GpioManager::slot_is_on() {
  std::lock_guard lock(slot_mutex_);
  // Tests closed_ rather than slot_shut_, so the state can still be read between shut_slot() and
  // close().
  if (closed_) throw GpioError("GPIO lines are released");
  return backend_->get_value(*slot_request_) == slot_active_high_;
}

std::vector<EdgeEvent> GpioManager::wait_pulse(std::chrono::nanoseconds timeout) {
  if (!pulse_request_) throw GpioError("GPIO lines are released");
  if (!backend_->wait_edges(*pulse_request_, timeout)) return {};
  return backend_->read_edges(*pulse_request_);
}

// One lock from the slot's last switch on: a "slot on" from the socket thread cannot come in
// after it and leave the acceptor powered while the daemon stops.
void GpioManager::shut_slot() noexcept {
  std::lock_guard lock(slot_mutex_);
  if (slot_shut_) return;
  // Set before the line is driven, so that later switching is refused even if this write fails.
  slot_shut_ = true;
  try {
    drive_slot_locked(false, "slot power → OFF");
  } catch (const std::exception&) {
    // The line is released in close() whatever state it is in.
  }
}

void GpioManager::close() noexcept {
  // Comes before the lock below because it takes slot_mutex_ itself, and a std::mutex cannot be
  // locked twice by one thread.
  shut_slot();
  std::lock_guard lock(slot_mutex_);
  if (closed_) return;
  release();
  closed_ = true;
}

void GpioManager::release() noexcept {
  if (slot_request_) backend_->release(*slot_request_);
  if (pulse_request_) backend_->release(*pulse_request_);
  slot_request_.reset();
  pulse_request_.reset();
  backend_->close_chip();
}

}  // namespace taluvex::coin
