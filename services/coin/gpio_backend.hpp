// The seam between the coin daemon and the GPIO library: one chip, one output line for the
// slot power and one falling-edge input line for the pulses. The shipped program links the
// libgpiod backend; tests link a scripted one.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace taluvex::coin {

class GpioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct EdgeEvent {
  std::int64_t timestamp_ns = 0;  // the kernel's time of the edge, monotonic clock
};

// Every operation but the releases throws GpioError. Levels are physical: true drives the
// line high (no active-low setting is ever used).
class GpioBackend {
 public:
  virtual ~GpioBackend() = default;

  virtual void open_chip(const std::string& path) = 0;
  virtual void request_output(unsigned offset, const char* consumer, bool high) = 0;
  virtual void request_falling_edges_pull_up(unsigned offset, const char* consumer) = 0;

  // True when edges are pending, false when the time-out passed without any.
  virtual bool wait_edges(std::chrono::nanoseconds timeout) = 0;
  // The pending edges in the kernel's order, as many as one read of the event buffer gives.
  virtual std::vector<EdgeEvent> read_edges() = 0;

  virtual void set_output(bool high) = 0;
  virtual bool output_is_high() = 0;

  // Never fail; each may be called when nothing is held.
  virtual void release_output() noexcept = 0;
  virtual void release_input() noexcept = 0;
  virtual void close_chip() noexcept = 0;
};

// Defined by the backend file the program is linked with.
std::unique_ptr<GpioBackend> make_gpio_backend();

}  // namespace taluvex::coin
