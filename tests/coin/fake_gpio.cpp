#include "fake_gpio.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <thread>

#include "common/base/atomic_file.hpp"
#include "common/base/text.hpp"

namespace taluvex::coin::fake_gpio {

namespace {

// The kernel's event queue of a line request holds this many edges; libgpiod reads at most
// as many at once.
constexpr std::size_t KERNEL_QUEUE = 16;
constexpr std::size_t EVENT_BUFFER = 16;
constexpr auto FEED_LIMIT = std::chrono::seconds(30);
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(2);

std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void check(const std::string& operation) {
  for (const auto& line : text::split(slurp(FAIL_FILE), '\n')) {
    if (text::strip(line) == operation) throw GpioError("fake GPIO: " + operation + " failed");
  }
}

void append_lines(const std::string& lines) {
  const int fd = open(EDGES_FILE.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("fake GPIO: no edges file, call reset() first");
  const ssize_t n = write(fd, lines.data(), lines.size());
  close(fd);
  if (n != static_cast<ssize_t>(lines.size())) throw std::runtime_error("fake GPIO: short write");
}

std::string lines_of(const std::vector<std::int64_t>& timestamps_ns) {
  std::string lines;
  for (const std::int64_t ts : timestamps_ns) lines += std::to_string(ts) + "\n";
  return lines;
}

}  // namespace

void reset() {
  std::filesystem::remove_all(CONTROL_DIR);
  std::filesystem::create_directories(CONTROL_DIR);
  std::ofstream(EDGES_FILE, std::ios::trunc).close();
}

void inject(const std::vector<std::int64_t>& timestamps_ns) {
  append_lines(lines_of(timestamps_ns));
}

void inject_at_next_set(const std::vector<std::int64_t>& timestamps_ns) {
  atomic_file::write(AT_NEXT_SET_FILE, lines_of(timestamps_ns));
}

void feed(const std::vector<std::int64_t>& timestamps_ns) {
  for (std::size_t at = 0; at < timestamps_ns.size(); at += KERNEL_QUEUE) {
    const auto end = timestamps_ns.begin() +
                     static_cast<long>(std::min(at + KERNEL_QUEUE, timestamps_ns.size()));
    inject({timestamps_ns.begin() + static_cast<long>(at), end});
    const std::size_t written = text::split(slurp(EDGES_FILE), '\n').size() - 1;
    const auto deadline = std::chrono::steady_clock::now() + FEED_LIMIT;
    while (taken() < written) {
      if (std::chrono::steady_clock::now() >= deadline) {
        throw std::runtime_error("fake GPIO: the edges were not read");
      }
      std::this_thread::sleep_for(POLL_INTERVAL);
    }
  }
}

std::size_t taken() {
  const auto s = state();
  std::size_t n = 0;
  for (const char* key : {"edges_read", "edges_dropped"}) {
    const auto it = s.find(key);
    if (it != s.end()) n += static_cast<std::size_t>(text::parse_int(it->second).value_or(0));
  }
  return n;
}

void fail(const std::string& operation) {
  std::ofstream(FAIL_FILE, std::ios::app) << operation << "\n";
}

void heal() { std::filesystem::remove(FAIL_FILE); }

std::map<std::string, std::string> state() {
  std::map<std::string, std::string> out;
  for (const auto& line : text::split(slurp(STATE_FILE), '\n')) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

void FakeGpioBackend::open_chip(const std::string& path) {
  check("open");
  std::lock_guard lock(mutex_);
  state_["chip"] = path;
  publish();
}

void FakeGpioBackend::request_output(unsigned offset, const char* consumer, bool high) {
  check("request_output");
  std::lock_guard lock(mutex_);
  state_["slot"] = "held";
  state_["slot_offset"] = std::to_string(offset);
  state_["slot_consumer"] = consumer;
  state_["slot_level"] = high ? "1" : "0";
  publish();
}

void FakeGpioBackend::request_falling_edges_pull_up(unsigned offset, const char* consumer) {
  check("request_edges");
  std::lock_guard lock(mutex_);
  state_["pulse"] = "held";
  state_["pulse_offset"] = std::to_string(offset);
  state_["pulse_consumer"] = consumer;
  state_["pulse_bias"] = "pull-up";
  state_["pulse_edge"] = "falling";
  publish();
}

bool FakeGpioBackend::wait_edges(std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    check("wait");
    take_arrivals();
    if (!queue_.empty()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
}

std::vector<EdgeEvent> FakeGpioBackend::read_edges() {
  check("read");
  take_arrivals();
  std::vector<EdgeEvent> out;
  while (!queue_.empty() && out.size() < EVENT_BUFFER) {
    out.push_back({queue_.front()});
    queue_.pop_front();
  }
  edges_read_ += out.size();
  std::lock_guard lock(mutex_);
  state_["edges_read"] = std::to_string(edges_read_);
  publish();
  return out;
}

void FakeGpioBackend::set_output(bool high) {
  check("set");
  std::lock_guard lock(mutex_);
  state_["slot_level"] = high ? "1" : "0";
  publish();
  const std::string arriving = slurp(AT_NEXT_SET_FILE);
  if (!arriving.empty()) {
    append_lines(arriving);
    std::filesystem::remove(AT_NEXT_SET_FILE);
  }
}

bool FakeGpioBackend::output_is_high() {
  check("get");
  std::lock_guard lock(mutex_);
  return state_["slot_level"] == "1";
}

void FakeGpioBackend::release_output() noexcept {
  std::lock_guard lock(mutex_);
  if (state_.count("slot")) state_["slot"] = "released";
  publish();
}

void FakeGpioBackend::release_input() noexcept {
  std::lock_guard lock(mutex_);
  if (state_.count("pulse")) state_["pulse"] = "released";
  publish();
}

void FakeGpioBackend::close_chip() noexcept {
  std::lock_guard lock(mutex_);
  if (state_.count("chip")) state_["chip"] = "closed";
  publish();
}

// Lines written since the last look are the edges that happened meanwhile: the kernel keeps
// them while its queue has room and drops the rest.
void FakeGpioBackend::take_arrivals() {
  const std::string content = slurp(EDGES_FILE);
  // Only whole lines: a test's write may be seen half done.
  const auto lines = text::split(content.substr(0, content.rfind('\n') + 1), '\n');
  const std::size_t whole = lines.size() - 1;
  if (whole <= lines_seen_) return;
  std::size_t dropped = 0;
  for (std::size_t i = lines_seen_; i < whole; ++i) {
    if (queue_.size() < KERNEL_QUEUE) {
      queue_.push_back(text::parse_int(lines[i]).value_or(0));
    } else {
      ++dropped;
    }
  }
  lines_seen_ = whole;
  if (dropped == 0) return;
  dropped_ += dropped;
  std::lock_guard lock(mutex_);
  state_["edges_dropped"] = std::to_string(dropped_);
  publish();
}

void FakeGpioBackend::publish() {
  if (state_.empty()) return;
  std::string content;
  for (const auto& [key, value] : state_) content += key + "=" + value + "\n";
  atomic_file::write(STATE_FILE, content);
}

}  // namespace taluvex::coin::fake_gpio

namespace taluvex::coin {

std::unique_ptr<GpioBackend> make_gpio_backend() {
  return std::make_unique<fake_gpio::FakeGpioBackend>();
}

}  // namespace taluvex::coin
