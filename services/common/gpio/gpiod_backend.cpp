// The GPIO backend over Debian 12's libgpiod (its 1.6 interface). Every libgpiod call of our
// programs is in this file.
#include <gpiod.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/gpio/gpio_backend.hpp"

namespace taluvex::gpio {

namespace {

// libgpiod 1.6 reads at most this many events of a line at once: the depth of the kernel's
// queue.
constexpr unsigned EVENT_BUFFER = 16;

// Builds the message from errno, so it has to be called straight after the libgpiod call that
// failed, before another library call can overwrite the number.
[[noreturn]] void fail(const std::string& what) {
  throw GpioError(fmt::format("{}: {}", what, std::strerror(errno)));
}

// Splits the time-out into whole seconds and the nanoseconds left over, since tv_nsec must stay
// below one second: 1,500 ms gives tv_sec 1 and tv_nsec 500,000,000.
timespec to_timespec(std::chrono::nanoseconds timeout) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  return {static_cast<time_t>(secs.count()), static_cast<long>((timeout - secs).count())};
}

// Each granted request is kept in held_ under an id, and the other operations find their lines
// through that id. The line pointers belong to the open chip, so no entry may outlive it.
class GpiodBackend final : public GpioBackend {
 public:
  ~GpiodBackend() override { close_chip(); }

  void open_chip(const std::string& path) override {
    // The setting holds a device path; a bare name such as "gpiochip0" is looked up in /dev.
    chip_ = path.find('/') == std::string::npos ? gpiod_chip_open_by_name(path.c_str())
                                                : gpiod_chip_open(path.c_str());
    if (!chip_) fail(fmt::format("cannot open GPIO chip {}", path));
  }

  RequestId request_output(unsigned offset, const std::string& consumer, bool high) override {
    gpiod_line* line = get_line(offset);
    // The level goes in with the request itself, so the line becomes an output already at that
    // level and needs no set_value afterwards.
    if (gpiod_line_request_output(line, consumer.c_str(), high ? 1 : 0) < 0) {
      fail(fmt::format("cannot request GPIO line {} as output", offset));
    }
    Held held;
    gpiod_line_bulk_init(&held.lines);
    gpiod_line_bulk_add(&held.lines, line);
    return keep(held);
  }

  RequestId request_falling_edges_pull_up(const std::vector<unsigned>& offsets,
                                          const std::string& consumer) override {
    // The bulk is a fixed array and gpiod_line_bulk_add does no bounds check, so the size is
    // tested before the first line is added.
    if (offsets.empty() || offsets.size() > GPIOD_LINE_BULK_MAX_LINES) {
      throw GpioError(fmt::format("cannot request {} GPIO lines at once", offsets.size()));
    }
    Held held;
    gpiod_line_bulk_init(&held.lines);
    // get_line may throw part way through, which leaves nothing to give back: no line has been
    // requested yet at this point.
    for (const unsigned offset : offsets) gpiod_line_bulk_add(&held.lines, get_line(offset));
    // libgpiod requests the lines one by one and gives back those it had when one fails.
    if (gpiod_line_request_bulk_falling_edge_events_flags(
            &held.lines, consumer.c_str(), GPIOD_LINE_REQUEST_FLAG_BIAS_PULL_UP) < 0) {
      fail(offsets.size() == 1
               ? fmt::format("cannot request falling edges on GPIO line {}", offsets[0])
               : fmt::format("cannot request falling edges on GPIO lines {}",
                             fmt::join(offsets, ",")));
    }
    return keep(held);
  }

  bool wait_edges(RequestId request, std::chrono::nanoseconds timeout) override {
    Held& held = find(request);
    const timespec ts = to_timespec(timeout);
    gpiod_line_bulk ready;
    // Starts empty so that a time-out, which fills in nothing, leaves held.ready empty as well and
    // a later read_edges polls again.
    gpiod_line_bulk_init(&ready);
    const int rc = gpiod_line_event_wait_bulk(&held.lines, &ts, &ready);
    if (rc < 0) fail("waiting for GPIO edges failed");
    held.ready = ready;
    return rc == 1;
  }

  std::vector<EdgeEvent> read_edges(RequestId request) override {
    // Uses the lines found by the last wait_edges, or polls once with a zero time-out when there
    // are none. Reading a line with nothing pending would block, so only lines reported ready are
    // read. The result is grouped by line, not merged by time: two lines' edges can be out of
    // order with each other.
    Held& held = find(request);
    // 1.6 events carry no line: each read is of one line, which names it.
    if (held.ready.num_lines == 0 && !wait_edges(request, std::chrono::nanoseconds(0))) return {};
    std::vector<EdgeEvent> out;
    for (unsigned i = 0; i < held.ready.num_lines; ++i) {
      gpiod_line* line = held.ready.lines[i];
      gpiod_line_event events[EVENT_BUFFER];
      const int n = gpiod_line_event_read_multiple(line, events, EVENT_BUFFER);
      if (n < 0) fail("reading GPIO edges failed");
      const unsigned offset = gpiod_line_offset(line);
      for (int e = 0; e < n; ++e) {
        // Widened to 64 bits before the multiplication, which would overflow a 32-bit time_t: 12 s
        // and 345 ns become 12,000,000,345.
        out.push_back(
            {static_cast<std::int64_t>(events[e].ts.tv_sec) * 1'000'000'000 + events[e].ts.tv_nsec,
             offset});
      }
    }
    // These lines have been read, so the list is emptied; otherwise the next call would skip the
    // poll and could block on a drained line.
    gpiod_line_bulk_init(&held.ready);
    return out;
  }

  void set_value(RequestId request, bool high) override {
    if (gpiod_line_set_value(output_line(request), high ? 1 : 0) < 0) {
      fail("setting a GPIO line failed");
    }
  }

  bool get_value(RequestId request) override {
    const int value = gpiod_line_get_value(output_line(request));
    if (value < 0) fail("reading a GPIO line failed");
    return value == 1;
  }

  // An id already gone from held_ is a no-op, so a caller may release twice.
  void release(RequestId request) noexcept override {
    const auto it = held_.find(request);
    if (it == held_.end()) return;
    gpiod_line_release_bulk(&it->second.lines);
    held_.erase(it);
  }

  void close_chip() noexcept override {
    while (!held_.empty()) release(held_.begin()->first);
    // The lines go back first, because closing the chip frees the line objects that held_ points
    // to. Clearing chip_ makes a second call harmless, such as the destructor's after an explicit
    // close.
    if (chip_) gpiod_chip_close(chip_);
    chip_ = nullptr;
  }

 private:
  struct Held {
    gpiod_line_bulk lines;
    gpiod_line_bulk ready;  // the lines with edges at the last wait
  };

  gpiod_line* get_line(unsigned offset) {
    if (!chip_) throw GpioError("no GPIO chip is open");
    gpiod_line* line = gpiod_chip_get_line(chip_, offset);
    if (!line) fail(fmt::format("GPIO line {} not found", offset));
    return line;
  }

  // Takes a request libgpiod has already granted. Ids count up from 1 and are not handed out again
  // after a release, so a stale id does not reach a newer request.
  RequestId keep(Held held) {
    gpiod_line_bulk_init(&held.ready);
    const RequestId id = next_id_++;
    held_.emplace(id, held);
    return id;
  }

  // The reference points into the map and stays valid while other requests come and go, until this
  // one is released.
  Held& find(RequestId request) {
    const auto it = held_.find(request);
    if (it == held_.end()) throw GpioError("the GPIO line request was released");
    return it->second;
  }

  // request_output puts exactly one line in the bulk, so the first entry is the whole request.
  gpiod_line* output_line(RequestId request) { return find(request).lines.lines[0]; }

  gpiod_chip* chip_ = nullptr;
  std::map<RequestId, Held> held_;
  RequestId next_id_ = 1;
};

}  // namespace

std::unique_ptr<GpioBackend> make_gpio_backend() { return std::make_unique<GpiodBackend>(); }

}  // namespace taluvex::gpio
