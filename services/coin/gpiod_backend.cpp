// The GPIO backend over Debian 12's libgpiod (its 1.6 interface). Every libgpiod call of the
// coin daemon is in this file.
#include <gpiod.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "coin/gpio_backend.hpp"

namespace taluvex::coin {

namespace {

// libgpiod 1.6 reads at most this many events at once: the depth of the kernel's queue.
constexpr unsigned EVENT_BUFFER = 16;

// Call this right after the failed libgpiod call, as the message takes its cause from errno.
[[noreturn]] void fail(const std::string& what) {
  throw GpioError(fmt::format("{}: {}", what, std::strerror(errno)));
}

// Holds one chip, one output line and one input line as raw pointers, where null means not held.
// The chip must be open before a line is requested, and a line must be requested before it is
// waited on, read or set.
class GpiodBackend final : public GpioBackend {
 public:
  ~GpiodBackend() override {
    // The lines go first: their handles belong to the chip and are gone once it is closed.
    release_output();
    release_input();
    close_chip();
  }

  void open_chip(const std::string& path) override {
    // The setting holds a device path; a bare name such as "gpiochip0" is looked up in /dev.
    chip_ = path.find('/') == std::string::npos ? gpiod_chip_open_by_name(path.c_str())
                                                : gpiod_chip_open(path.c_str());
    if (!chip_) fail(fmt::format("cannot open GPIO chip {}", path));
  }

  void request_output(unsigned offset, const char* consumer, bool high) override {
    gpiod_line* line = get_line(offset);
    if (gpiod_line_request_output(line, consumer, high ? 1 : 0) < 0) {
      fail(fmt::format("cannot request GPIO line {} as output", offset));
    }
    // Stored only after the request has succeeded, so release_output() does not touch a line that
    // was refused.
    output_ = line;
  }

  void request_falling_edges_pull_up(unsigned offset, const char* consumer) override {
    gpiod_line* line = get_line(offset);
    if (gpiod_line_request_falling_edge_events_flags(line, consumer,
                                                     GPIOD_LINE_REQUEST_FLAG_BIAS_PULL_UP) < 0) {
      fail(fmt::format("cannot request falling edges on GPIO line {}", offset));
    }
    input_ = line;
  }

  bool wait_edges(std::chrono::nanoseconds timeout) override {
    // A timespec needs whole seconds and a remainder below 1,000,000,000 ns: 1,500 ms becomes 1 s
    // and 500,000,000 ns.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    const timespec ts{static_cast<time_t>(secs.count()),
                      static_cast<long>((timeout - secs).count())};
    const int rc = gpiod_line_event_wait(input_, &ts);
    if (rc < 0) fail("waiting for GPIO edges failed");
    return rc == 1;
  }

  std::vector<EdgeEvent> read_edges() override {
    gpiod_line_event events[EVENT_BUFFER];
    // This blocks while no edge is queued, so read only after wait_edges() has returned true.
    const int n = gpiod_line_event_read_multiple(input_, events, EVENT_BUFFER);
    if (n < 0) fail("reading GPIO edges failed");
    std::vector<EdgeEvent> out;
    out.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      // Widened before the multiplication, since 3 s is already 3,000,000,000 ns and would
      // overflow a 32-bit time_t. An edge at 12 s and 345 ns becomes 12,000,000,345.
      out.push_back(
          {static_cast<std::int64_t>(events[i].ts.tv_sec) * 1'000'000'000 + events[i].ts.tv_nsec});
    }
    return out;
  }

  void set_output(bool high) override {
    if (gpiod_line_set_value(output_, high ? 1 : 0) < 0) fail("setting the slot line failed");
  }

  bool output_is_high() override {
    const int value = gpiod_line_get_value(output_);
    // Checked before the comparison, or a failed read (-1) would pass for a low line.
    if (value < 0) fail("reading the slot line failed");
    return value == 1;
  }

  void release_output() noexcept override {
    if (output_) gpiod_line_release(output_);
    // Cleared so that a second release, such as the destructor's after an explicit one, does
    // nothing.
    output_ = nullptr;
  }

  void release_input() noexcept override {
    if (input_) gpiod_line_release(input_);
    input_ = nullptr;
  }

  void close_chip() noexcept override {
    if (chip_) gpiod_chip_close(chip_);
    chip_ = nullptr;
  }

 private:
  // The returned pointer is borrowed from the chip: callers release their request on it but do not
  // free it.
  gpiod_line* get_line(unsigned offset) {
    gpiod_line* line = gpiod_chip_get_line(chip_, offset);
    if (!line) fail(fmt::format("GPIO line {} not found", offset));
    return line;
  }

  gpiod_chip* chip_ = nullptr;
  gpiod_line* output_ = nullptr;
  gpiod_line* input_ = nullptr;
};

}  // namespace

std::unique_ptr<GpioBackend> make_gpio_backend() { return std::make_unique<GpiodBackend>(); }

}  // namespace taluvex::coin
