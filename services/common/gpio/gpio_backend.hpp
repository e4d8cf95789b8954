// The seam between our programs and the GPIO library: one chip, and line requests on it
// (one output line at a level, or a set of lines watched for falling edges with pull-up, in
// one request). The coin daemon holds its slot and pulse lines through it; the admin's GPIO
// tools drive and watch the header lines. A program links the libgpiod backend; tests link a
// scripted one.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace taluvex::gpio {

class GpioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct EdgeEvent {
  std::int64_t timestamp_ns = 0;  // the kernel's time of the edge, monotonic clock
  unsigned offset = 0;            // the line it came from
};

// A line request of the open chip; valid until it is released or the chip is closed.
using RequestId = unsigned;

// Every operation but the releases and the close throws GpioError; a refused request holds
// nothing afterwards. Levels are physical: true drives the line high (no active-low setting
// is ever used). Destroying a backend releases what it holds and closes the chip.
class GpioBackend {
 public:
  virtual ~GpioBackend() = default;

  virtual void open_chip(const std::string& path) = 0;
  virtual RequestId request_output(unsigned offset, const std::string& consumer, bool high) = 0;
  // Every line or none: a line that cannot be requested fails the whole request.
  virtual RequestId request_falling_edges_pull_up(const std::vector<unsigned>& offsets,
                                                  const std::string& consumer) = 0;

  // True when edges are pending on the request, false when the time-out passed without any.
  virtual bool wait_edges(RequestId request, std::chrono::nanoseconds timeout) = 0;
  // The pending edges, each line's in the kernel's order, as many as one read of each line's
  // event buffer gives.
  virtual std::vector<EdgeEvent> read_edges(RequestId request) = 0;

  // The output line of the request.
  virtual void set_value(RequestId request, bool high) = 0;
  virtual bool get_value(RequestId request) = 0;

  // Never fail; an unknown or released request is ignored.
  virtual void release(RequestId request) noexcept = 0;
  // Releases every request still held, then closes the chip.
  virtual void close_chip() noexcept = 0;
};

// Defined by the backend file the program is linked with.
std::unique_ptr<GpioBackend> make_gpio_backend();
using BackendFactory = std::unique_ptr<GpioBackend> (*)();

}  // namespace taluvex::gpio
