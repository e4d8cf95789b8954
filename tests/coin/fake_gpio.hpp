// A GPIO backend scripted through files, for the machines without a GPIO chip: tests append
// edge timestamps, name operations that must fail, and read back what the backend holds and
// drives. The test build of the coin daemon links it in place of libgpiod, so a test can
// drive the daemon as a program; tests also use it in-process.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "coin/gpio_backend.hpp"

namespace taluvex::coin::fake_gpio {

// Inside the test sandbox /run is private to the test binary and the daemons it starts.
inline const std::filesystem::path CONTROL_DIR = "/run/taluvex-fake-gpio";
// One decimal timestamp (ns) per line, appended by the tests. Lines the backend has not
// looked at yet are edges that happened meanwhile: like the kernel, it keeps 16 unread edges
// and drops the ones after them.
inline const std::filesystem::path EDGES_FILE = CONTROL_DIR / "edges";
// Edges, one a line as in EDGES_FILE, that arrive when the slot output is next driven: coins
// already in the acceptor as its power switches. Moved into EDGES_FILE by that set.
inline const std::filesystem::path AT_NEXT_SET_FILE = CONTROL_DIR / "edges_at_next_set";
// Names of operations that fail, one a line: open, request_output, request_edges, wait,
// read, set, get.
inline const std::filesystem::path FAIL_FILE = CONTROL_DIR / "fail";
// key=value lines written by the backend on every change: chip, slot, slot_offset,
// slot_consumer, slot_level, pulse, pulse_offset, pulse_consumer, pulse_bias, pulse_edge,
// edges_read and edges_dropped (once there are any).
inline const std::filesystem::path STATE_FILE = CONTROL_DIR / "state";

// No edges, no failures, no state.
void reset();
// Appends the edges in one write, so a waiting backend sees them together (beyond 16 the
// rest are dropped).
void inject(const std::vector<std::int64_t>& timestamps_ns);
// Injects the edges 16 at a time, each batch once the backend has taken the one before:
// a train longer than the kernel's queue that a reading daemon loses nothing of.
void feed(const std::vector<std::int64_t>& timestamps_ns);
// The edges arrive as the slot output is next driven (see AT_NEXT_SET_FILE).
void inject_at_next_set(const std::vector<std::int64_t>& timestamps_ns);
// Edges the backend has read or dropped so far.
std::size_t taken();
void fail(const std::string& operation);
void heal();
// The backend's last published state; empty before it opened a chip.
std::map<std::string, std::string> state();

class FakeGpioBackend final : public GpioBackend {
 public:
  void open_chip(const std::string& path) override;
  void request_output(unsigned offset, const char* consumer, bool high) override;
  void request_falling_edges_pull_up(unsigned offset, const char* consumer) override;
  bool wait_edges(std::chrono::nanoseconds timeout) override;
  std::vector<EdgeEvent> read_edges() override;
  void set_output(bool high) override;
  bool output_is_high() override;
  void release_output() noexcept override;
  void release_input() noexcept override;
  void close_chip() noexcept override;

 private:
  void take_arrivals();
  void publish();

  std::mutex mutex_;  // the socket thread and the pulse loop both change the state
  std::map<std::string, std::string> state_;
  // The pulse loop's side alone.
  std::size_t lines_seen_ = 0;
  std::deque<std::int64_t> queue_;
  std::size_t edges_read_ = 0;
  std::size_t dropped_ = 0;
};

}  // namespace taluvex::coin::fake_gpio
