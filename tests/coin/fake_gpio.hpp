// A GPIO chip scripted through files, for the machines without one. It is shared by the
// processes of a test, as a chip is: the coin daemon's test build and the admin's link it in
// place of libgpiod, and tests use it in-process. Tests append edges, name operations that
// must fail, and read back who holds each line, the levels driven and the order of it all.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/gpio/gpio_backend.hpp"

namespace taluvex::coin::fake_gpio {

using gpio::EdgeEvent;
using gpio::RequestId;

// Inside the test sandbox /run is private to the test binary and the programs it starts.
inline const std::filesystem::path CONTROL_DIR = "/run/taluvex-fake-gpio";
// The edges of the coin daemon's pulse request, one decimal timestamp (ns) per line, appended
// by the tests. A request sees the edges written while it holds the line: like the kernel, it
// keeps 16 unread ones and drops the ones after them; edges written while nobody holds the
// line are lost.
inline const std::filesystem::path EDGES_FILE = CONTROL_DIR / "edges";
// Edges, one a line as in EDGES_FILE, that arrive when an output is next driven: coins
// already in the acceptor as its power switches. Moved into EDGES_FILE by that set.
inline const std::filesystem::path AT_NEXT_SET_FILE = CONTROL_DIR / "edges_at_next_set";
// Names of operations that fail, one a line: open, request_output, request_edges, wait,
// read, set, get.
inline const std::filesystem::path FAIL_FILE = CONTROL_DIR / "fail";
// The coin daemon's lines (the requests labelled taluvex-coin-slot and taluvex-coin-pulse)
// and its chip, as key=value lines: chip, slot, slot_offset, slot_consumer, slot_level,
// pulse, pulse_offset, pulse_consumer, pulse_bias, pulse_edge, edges_read and edges_dropped
// (once there are any).
inline const std::filesystem::path STATE_FILE = CONTROL_DIR / "state";
// One file per line that was ever requested, lines/<offset>: "holder=<consumer>" (empty when
// free) and "level=<0|1>", the last level driven, which stays after the release.
inline const std::filesystem::path LINES_DIR = CONTROL_DIR / "lines";
// One line per request, drive and release, by any process, in order.
inline const std::filesystem::path LOG_FILE = CONTROL_DIR / "log";

// No edges, no failures, no state, every line free and never driven.
void reset();
// The edges of line offset's requests other than the coin daemon's pulse request.
std::filesystem::path edges_file(unsigned offset);
// Appends the edges in one write, so a waiting request sees them together (beyond 16 the
// rest are dropped).
void inject(const std::vector<std::int64_t>& timestamps_ns);
void inject(const std::filesystem::path& file, const std::vector<std::int64_t>& timestamps_ns);
// Injects the edges 16 at a time, each batch once the coin daemon has taken the one before:
// a train longer than the kernel's queue that a reading daemon loses nothing of.
void feed(const std::vector<std::int64_t>& timestamps_ns);
// The edges arrive as an output is next driven (see AT_NEXT_SET_FILE).
void inject_at_next_set(const std::vector<std::int64_t>& timestamps_ns);
// Edges the coin daemon's pulse request has read or dropped so far.
std::size_t taken();
void fail(const std::string& operation);
void heal();
// The coin daemon's last published state; empty before it requested a line.
std::map<std::string, std::string> state();

struct Line {
  std::string holder;  // empty when free
  std::optional<int> level;  // none: never driven
};
// What lines/<offset> says.
Line line(unsigned offset);

struct LogEntry {
  std::string op;  // "request" (an output), "watch" (falling edges), "set" or "release"
  pid_t pid = 0;
  std::string consumer;
  unsigned offset = 0;
  std::optional<int> level;  // requests of outputs and sets
};
std::vector<LogEntry> log_entries();

class FakeGpioBackend final : public gpio::GpioBackend {
 public:
  ~FakeGpioBackend() override;
  void open_chip(const std::string& path) override;
  RequestId request_output(unsigned offset, const std::string& consumer, bool high) override;
  RequestId request_falling_edges_pull_up(const std::vector<unsigned>& offsets,
                                          const std::string& consumer) override;
  bool wait_edges(RequestId request, std::chrono::nanoseconds timeout) override;
  std::vector<EdgeEvent> read_edges(RequestId request) override;
  void set_value(RequestId request, bool high) override;
  bool get_value(RequestId request) override;
  void release(RequestId request) noexcept override;
  void close_chip() noexcept override;

 private:
  // One line of a request: its lock on the line and, for edges, what it has read.
  struct Held {
    unsigned offset = 0;
    int lock_fd = -1;
    std::filesystem::path edges;
    off_t read_pos = 0;  // the next byte of the edges file not looked at
    std::string partial;  // a line not yet whole
    std::deque<std::int64_t> queue;
  };
  struct Request {
    std::string consumer;
    bool output = false;
    bool level = false;
    std::vector<Held> lines;
  };

  Request& find(RequestId request);
  Held take_line(unsigned offset, const std::string& consumer);
  void take_arrivals(Held& held);
  bool coins(const Request& r) const;
  void publish();

  // The coin daemon's socket thread and its pulse loop share the backend.
  std::mutex mutex_;
  std::optional<std::string> chip_;
  std::map<RequestId, Request> requests_;
  RequestId next_id_ = 1;
  std::map<std::string, std::string> state_;
  std::size_t edges_read_ = 0;
  std::size_t dropped_ = 0;
};

}  // namespace taluvex::coin::fake_gpio
