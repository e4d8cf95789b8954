/*
 * Replaces GPIO hardware with files under CONTROL_DIR, so that a test and the daemon it started
 * can work together without sharing memory. The test's side appends edge timestamps and names
 * operations that shall fail, then reads back the state, the lines and the log. In the daemon,
 * FakeGpioBackend locks a file for each requested line, and wait_edges and read_edges turn newly
 * appended timestamps into queued edges. mutex_ guards its requests, counters and published state.
 * The counters written after a read let feed pace itself to the daemon.
 */
#include "fake_gpio.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/base/atomic_file.hpp"
#include "common/base/text.hpp"

namespace taluvex::coin::fake_gpio {

namespace {

// The kernel's event queue of a requested line holds this many edges; libgpiod reads at most
// as many of a line at once.
constexpr std::size_t KERNEL_QUEUE = 16;
constexpr std::size_t EVENT_BUFFER = 16;
// Applies to each batch that feed writes, not to the whole train.
constexpr auto FEED_LIMIT = std::chrono::seconds(30);
// Paces both feed and wait_edges. An edge may be noticed a little late, but its timestamp comes
// from the file and is not affected.
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(2);
const std::filesystem::path LOCKS_DIR = CONTROL_DIR / "locks";
// The request with this consumer name reads EDGES_FILE and has its edges counted in the state
// file; every other edge request reads a file per line.
constexpr const char* COIN_PULSE = "taluvex-coin-pulse";

// A file that does not exist reads as an empty string. Callers rely on this: no fail file means no
// failures, and no state file means an empty state.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Reads the fail file anew on each call, so a test can break or heal a running daemon. Backend
// methods call it before they lock or change anything, so a scripted failure leaves their state as
// it was.
void check(const std::string& operation) {
  for (const auto& line : text::split(slurp(FAIL_FILE), '\n')) {
    if (text::strip(line) == operation) throw gpio::GpioError("fake GPIO: " + operation + " failed");
  }
}

// Each call is a single write in append mode, so entries from several processes go to the end of
// the file and do not overwrite one another.
void append(const std::filesystem::path& file, const std::string& lines) {
  const int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("fake GPIO: cannot open " + file.string());
  const ssize_t n = write(fd, lines.data(), lines.size());
  close(fd);
  if (n != static_cast<ssize_t>(lines.size())) throw std::runtime_error("fake GPIO: short write");
}

// The newline after the last timestamp matters too: take_arrivals holds back a line that has not
// ended.
std::string lines_of(const std::vector<std::int64_t>& timestamps_ns) {
  std::string lines;
  for (const std::int64_t ts : timestamps_ns) lines += std::to_string(ts) + "\n";
  return lines;
}

// A missing file counts as empty, so a watch on it begins at byte 0 and sees everything written
// once the file appears.
off_t size_of(const std::filesystem::path& file) {
  struct stat st {};
  return stat(file.c_str(), &st) == 0 ? st.st_size : 0;
}

std::size_t whole_lines(const std::filesystem::path& file) {
  const std::string content = slurp(file);
  return static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n'));
}

// Splits each item at its first '=', so a value may contain further ones. Items without '=' are
// skipped, and a repeated key keeps its last value.
std::map<std::string, std::string> key_values(const std::string& content, char separator) {
  std::map<std::string, std::string> out;
  for (const auto& item : text::split(content, separator)) {
    const auto eq = item.find('=');
    if (eq != std::string::npos) out[item.substr(0, eq)] = item.substr(eq + 1);
  }
  return out;
}

std::filesystem::path line_file(unsigned offset) { return LINES_DIR / std::to_string(offset); }

// Only the holder writes a line's file (under its lock), and the release is written before
// the lock goes: another process reads holders and levels in the order they happened.
void write_line(unsigned offset, const std::string& holder, std::optional<int> level) {
  // The level entry is left out while no level is known, which line() then reports as unset.
  std::string content = "holder=" + holder + "\n";
  if (level) content += "level=" + std::to_string(*level) + "\n";
  atomic_file::write(line_file(offset), content);
}

void log_op(const char* op, const std::string& consumer, unsigned offset,
            std::optional<bool> level) {
  // Gives entries such as "op=set pid=41 consumer=a offset=17 level=1". log_entries splits them at
  // blanks, so a consumer name must not contain one.
  std::string entry = fmt::format("op={} pid={} consumer={} offset={}", op, getpid(), consumer,
                                  offset);
  if (level) entry += fmt::format(" level={}", *level ? 1 : 0);
  append(LOG_FILE, entry + "\n");
}

[[noreturn]] void refuse(const std::string& what, int error) {
  throw gpio::GpioError(fmt::format("{}: {}", what, std::strerror(error)));
}

}  // namespace

void reset() {
  // Call this with no daemon running: a lock belongs to the deleted file, so a process still
  // holding a line would not stop another from locking the new file of the same name.
  std::filesystem::remove_all(CONTROL_DIR);
  std::filesystem::create_directories(LINES_DIR);
  std::filesystem::create_directories(LOCKS_DIR);
  std::ofstream(EDGES_FILE, std::ios::trunc).close();
}

std::filesystem::path edges_file(unsigned offset) {
  return CONTROL_DIR / ("edges." + std::to_string(offset));
}

void inject(const std::vector<std::int64_t>& timestamps_ns) { inject(EDGES_FILE, timestamps_ns); }

// Does not wait for a reader. Whatever exceeds the free room in the 16-edge queue when the daemon
// next looks is dropped, as a test of lost edges may want.
void inject(const std::filesystem::path& file, const std::vector<std::int64_t>& timestamps_ns) {
  append(file, lines_of(timestamps_ns));
}

void inject_at_next_set(const std::vector<std::int64_t>& timestamps_ns) {
  // Replaces a list still waiting from an earlier call; the next set_value moves it into
  // EDGES_FILE.
  atomic_file::write(AT_NEXT_SET_FILE, lines_of(timestamps_ns));
}

void feed(const std::vector<std::int64_t>& timestamps_ns) {
  // Writes at most one queue's worth and waits until it is taken before going on, so nothing is
  // dropped: 60 edges go out as 16, 16, 16 and 12. The daemon must already hold the pulse line, or
  // the wait ends in an exception.
  for (std::size_t at = 0; at < timestamps_ns.size(); at += KERNEL_QUEUE) {
    const auto end = timestamps_ns.begin() +
                     static_cast<long>(std::min(at + KERNEL_QUEUE, timestamps_ns.size()));
    inject({timestamps_ns.begin() + static_cast<long>(at), end});
    // Counted over the whole file, earlier injections included, to match the running total that
    // taken() returns.
    const std::size_t written = whole_lines(EDGES_FILE);
    const auto deadline = std::chrono::steady_clock::now() + FEED_LIMIT;
    while (taken() < written) {
      if (std::chrono::steady_clock::now() >= deadline) {
        throw std::runtime_error("fake GPIO: the edges were not read");
      }
      std::this_thread::sleep_for(POLL_INTERVAL);
    }
  }
}

// Adds up the edges ignored at the request, read, and dropped: 2 before, 16 read and 1 dropped
// make 19, the number of lines dealt with so far. A key not yet published counts as 0.
std::size_t taken() {
  const auto s = state();
  std::size_t n = 0;
  for (const char* key : {"edges_before", "edges_read", "edges_dropped"}) {
    const auto it = s.find(key);
    if (it != s.end()) n += static_cast<std::size_t>(text::parse_int(it->second).value_or(0));
  }
  return n;
}

// Failures add up, one line each, and stay in force until heal removes them all.
void fail(const std::string& operation) {
  std::ofstream(FAIL_FILE, std::ios::app) << operation << "\n";
}

void heal() { std::filesystem::remove(FAIL_FILE); }

std::map<std::string, std::string> state() { return key_values(slurp(STATE_FILE), '\n'); }

Line line(unsigned offset) {
  const auto values = key_values(slurp(line_file(offset)), '\n');
  Line out;
  if (const auto it = values.find("holder"); it != values.end()) out.holder = it->second;
  if (const auto it = values.find("level"); it != values.end()) {
    // A level that is present but not a number becomes -1, which keeps it apart from a line
    // without any level.
    out.level = static_cast<int>(text::parse_int(it->second).value_or(-1));
  }
  return out;
}

std::vector<LogEntry> log_entries() {
  std::vector<LogEntry> out;
  for (const auto& row : text::split(slurp(LOG_FILE), '\n')) {
    if (row.empty()) continue;
    const auto values = key_values(row, ' ');
    LogEntry entry;
    // at() throws on an entry lacking one of the fixed fields; only the level is optional.
    entry.op = values.at("op");
    entry.pid = static_cast<pid_t>(text::parse_int(values.at("pid")).value_or(0));
    entry.consumer = values.at("consumer");
    entry.offset = static_cast<unsigned>(text::parse_int(values.at("offset")).value_or(0));
    if (const auto it = values.find("level"); it != values.end()) {
      entry.level = static_cast<int>(text::parse_int(it->second).value_or(-1));
    }
    out.push_back(entry);
  }
  return out;
}

FakeGpioBackend::~FakeGpioBackend() { close_chip(); }

void FakeGpioBackend::open_chip(const std::string& path) {
  check("open");
  std::lock_guard lock(mutex_);
  // Just remembers the path; no device is touched, and the state file stays unwritten until a coin
  // line is requested.
  chip_ = path;
}

// A line has one holder at a time, across processes: a lock on its file that the kernel
// frees when the holder dies, as it frees a line request.
FakeGpioBackend::Held FakeGpioBackend::take_line(unsigned offset, const std::string& consumer) {
  // The caller holds mutex_. A busy line is returned as lock_fd -1 rather than thrown, so that
  // each caller can undo its own work and word its own message.
  if (!chip_) throw gpio::GpioError("no GPIO chip is open");
  std::filesystem::create_directories(LOCKS_DIR);
  std::filesystem::create_directories(LINES_DIR);
  const std::filesystem::path lock_path = LOCKS_DIR / std::to_string(offset);
  // O_CLOEXEC matters for the lock: a child program that inherited the descriptor would keep the
  // line held after this process closed it.
  const int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) refuse("fake GPIO: cannot open " + lock_path.string(), errno);
  // Fails at once instead of waiting. The lock belongs to this opening of the file, so a second
  // request for the same line from the same process is refused as well.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    errno = EBUSY;
    return Held{offset, -1, {}, 0, {}, {}};
  }
  // Carries over the level the previous holder left, so taking a line does not erase it.
  write_line(offset, consumer, line(offset).level);
  return Held{offset, fd, {}, 0, {}, {}};
}

RequestId FakeGpioBackend::request_output(unsigned offset, const std::string& consumer,
                                          bool high) {
  check("request_output");
  std::lock_guard lock(mutex_);
  Held held = take_line(offset, consumer);
  if (held.lock_fd < 0) refuse(fmt::format("cannot request GPIO line {} as output", offset), EBUSY);
  // The line is driven at the requested level from the start, without waiting for a set_value.
  write_line(offset, consumer, high ? 1 : 0);
  log_op("request", consumer, offset, high);
  const RequestId id = next_id_++;
  requests_[id] = Request{consumer, true, high, {}};
  requests_[id].lines.push_back(std::move(held));
  // The state file describes coin lines alone; requests by other consumers show up in the line
  // files and the log.
  if (coins(requests_[id])) {
    state_["slot"] = "held";
    state_["slot_offset"] = std::to_string(offset);
    state_["slot_consumer"] = consumer;
    state_["slot_level"] = high ? "1" : "0";
    publish();
  }
  return id;
}

RequestId FakeGpioBackend::request_falling_edges_pull_up(const std::vector<unsigned>& offsets,
                                                         const std::string& consumer) {
  check("request_edges");
  std::lock_guard lock(mutex_);
  // Stays local until every line is taken, so a refused request leaves no entry in requests_.
  Request request{consumer, false, false, {}};
  for (const unsigned offset : offsets) {
    Held held = take_line(offset, consumer);
    if (held.lock_fd < 0) {
      // Every line or none, as libgpiod gives back the lines it had.
      for (Held& taken : request.lines) {
        write_line(taken.offset, "", line(taken.offset).level);
        close(taken.lock_fd);
      }
      refuse(offsets.size() == 1
                 ? fmt::format("cannot request falling edges on GPIO line {}", offset)
                 : fmt::format("cannot request falling edges on GPIO lines {}",
                               fmt::join(offsets, ",")),
             EBUSY);
    }
    held.edges = consumer == COIN_PULSE ? EDGES_FILE : edges_file(offset);
    // Edges written before the request were never seen.
    held.read_pos = size_of(held.edges);
    request.lines.push_back(std::move(held));
  }
  // Logged only after the last line was obtained; a refused request leaves no "watch" entries
  // behind.
  for (const Held& held : request.lines) log_op("watch", consumer, held.offset, std::nullopt);
  const RequestId id = next_id_++;
  if (consumer == COIN_PULSE) {
    state_["pulse"] = "held";
    state_["pulse_offset"] = std::to_string(offsets.at(0));
    state_["pulse_consumer"] = consumer;
    state_["pulse_bias"] = "pull-up";
    state_["pulse_edge"] = "falling";
    // These lines lie before read_pos and will never be read. Publishing their number lets taken()
    // still reach the line count of the file.
    state_["edges_before"] = std::to_string(whole_lines(EDGES_FILE));
    publish();
  }
  requests_[id] = std::move(request);
  return id;
}

bool FakeGpioBackend::wait_edges(RequestId request, std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Checked on every round, so a failure scripted during a long wait ends that wait.
    check("wait");
    {
      // The lock lasts for one look and is dropped before the sleep, so other threads can set or
      // release lines meanwhile. If this request is released in between, find throws on the next
      // round.
      std::lock_guard lock(mutex_);
      for (Held& held : find(request).lines) {
        take_arrivals(held);
        if (!held.queue.empty()) return true;
      }
    }
    // Tested after the look, so even a timeout of zero finds edges that are already there.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
}

std::vector<EdgeEvent> FakeGpioBackend::read_edges(RequestId request) {
  check("read");
  std::lock_guard lock(mutex_);
  Request& r = find(request);
  std::vector<EdgeEvent> out;
  for (Held& held : r.lines) {
    take_arrivals(held);
    // The queue holds no more than EVENT_BUFFER edges, so one call empties it. The events come
    // grouped by line, not sorted by time across lines.
    for (std::size_t n = 0; n < EVENT_BUFFER && !held.queue.empty(); ++n) {
      out.push_back({held.queue.front(), held.offset});
      held.queue.pop_front();
    }
  }
  if (r.consumer == COIN_PULSE) {
    // The published total is what feed waits for before it writes its next batch.
    edges_read_ += out.size();
    state_["edges_read"] = std::to_string(edges_read_);
    publish();
  }
  return out;
}

void FakeGpioBackend::set_value(RequestId request, bool high) {
  check("set");
  std::lock_guard lock(mutex_);
  Request& r = find(request);
  if (!r.output) throw gpio::GpioError("fake GPIO: set on an input request");
  r.level = high;
  const unsigned offset = r.lines.at(0).offset;
  write_line(offset, r.consumer, high ? 1 : 0);
  log_op("set", r.consumer, offset, high);
  if (coins(r)) {
    state_["slot_level"] = high ? "1" : "0";
    publish();
  }
  // Edges set aside by inject_at_next_set arrive once the new level is recorded. Removing the file
  // makes them arrive once only.
  const std::string arriving = slurp(AT_NEXT_SET_FILE);
  if (!arriving.empty()) {
    append(EDGES_FILE, arriving);
    std::filesystem::remove(AT_NEXT_SET_FILE);
  }
}

bool FakeGpioBackend::get_value(RequestId request) {
  check("get");
  std::lock_guard lock(mutex_);
  // Returns the level remembered from the request or the last set_value; the line file is not
  // consulted.
  return find(request).level;
}

void FakeGpioBackend::release(RequestId request) noexcept {
  std::lock_guard lock(mutex_);
  const auto it = requests_.find(request);
  // An unknown or already released request is ignored, so releasing twice does nothing.
  if (it == requests_.end()) return;
  const Request& r = it->second;
  try {
    for (const Held& held : r.lines) {
      log_op("release", r.consumer, held.offset, std::nullopt);
      write_line(held.offset, "", line(held.offset).level);
    }
  } catch (const std::exception&) {
    // The files are the test's view; the lines are freed below all the same.
  }
  // Closing the descriptor drops the lock, and from here on another process can take the line.
  for (const Held& held : r.lines) close(held.lock_fd);
  if (coins(r)) {
    state_[r.output ? "slot" : "pulse"] = "released";
    publish();
  }
  requests_.erase(it);
}

void FakeGpioBackend::close_chip() noexcept {
  while (true) {
    RequestId id = 0;
    {
      // Held only to pick the next request, because release locks mutex_ itself.
      std::lock_guard lock(mutex_);
      if (requests_.empty()) break;
      id = requests_.begin()->first;
    }
    release(id);
  }
  std::lock_guard lock(mutex_);
  // Lets the destructor run after an explicit close without publishing a second time.
  if (!chip_) return;
  chip_.reset();
  publish();
}

// Call with mutex_ held; the reference is good until the request is erased.
FakeGpioBackend::Request& FakeGpioBackend::find(RequestId request) {
  const auto it = requests_.find(request);
  if (it == requests_.end()) throw gpio::GpioError("fake GPIO: the request was released");
  return it->second;
}

// Bytes written since the last look are the edges that happened meanwhile: the kernel keeps
// them while its queue has room and drops the rest.
void FakeGpioBackend::take_arrivals(Held& held) {
  // Opened anew on each look, so the file may appear after the request; until then there are no
  // edges.
  const int fd = open(held.edges.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = pread(fd, buffer, sizeof buffer, held.read_pos)) > 0) {
    held.partial.append(buffer, static_cast<std::size_t>(n));
    held.read_pos += n;
  }
  close(fd);
  std::size_t dropped = 0;
  std::size_t start = 0;
  // Only whole lines: a test's write may be seen half done.
  for (std::size_t nl = held.partial.find('\n'); nl != std::string::npos;
       start = nl + 1, nl = held.partial.find('\n', start)) {
    // With 14 edges queued and 5 new lines, 2 are kept and 3 dropped.
    if (held.queue.size() < KERNEL_QUEUE) {
      held.queue.push_back(
          text::parse_int(std::string_view(held.partial).substr(start, nl - start)).value_or(0));
    } else {
      ++dropped;
    }
  }
  // An unfinished tail waits for the rest: "500\n60" queues 500 and keeps "60", and a later "0\n"
  // completes it to 600.
  held.partial.erase(0, start);
  // Drops are counted for the coin pulse file alone. feed counts them as dealt with, so it does
  // not wait for edges that are gone.
  if (dropped == 0 || held.edges != EDGES_FILE) return;
  dropped_ += dropped;
  state_["edges_dropped"] = std::to_string(dropped_);
  publish();
}

bool FakeGpioBackend::coins(const Request& r) const { return r.consumer.starts_with("taluvex-coin-"); }

// The coin daemon's view, once it has requested a line.
void FakeGpioBackend::publish() {
  // Nothing is written before the first coin request, so a test can tell from an empty state that
  // no coin line was ever claimed.
  if (state_.empty()) return;
  state_["chip"] = chip_.value_or("closed");
  std::string content;
  for (const auto& [key, value] : state_) content.append(key).append("=").append(value) += '\n';
  atomic_file::write(STATE_FILE, content);
}

}  // namespace taluvex::coin::fake_gpio

namespace taluvex::gpio {

// Defines the factory for programs linked with this file, which is how the test build gets the
// scripted backend without a switch at run time.
std::unique_ptr<GpioBackend> make_gpio_backend() {
  return std::make_unique<coin::fake_gpio::FakeGpioBackend>();
}

}  // namespace taluvex::gpio
