// Logging set-up shared by every service: lines on standard output in the form
// "2026-01-02 03:04:05,678 INFO message", level from TALUVEX_LOG_LEVEL (default INFO).
#pragma once

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/base/fmt.hpp"

namespace taluvex::log {

// The one rule for text from outside (a board's grant name, a voucher code, a peer's word)
// in a log line: no control character reaches the line as it came, so no such text can end
// the line or start one of its own. Controls are the C0 range, DEL, the C1 range (U+0080 to
// U+009F) and the line and paragraph separators U+2028 and U+2029. The format every logger
// writes applies escaped() to each whole message, so it holds wherever such text enters one.
bool has_control(std::string_view text);
// The text with each control written as \n, \r, \t, or \xNN / \uNNNN; everything else
// (a backslash too, and bytes that are no UTF-8) as it was.
std::string escaped(std::string_view text);

// DEBUG, INFO, WARNING (WARN), ERROR, CRITICAL (FATAL), NOTSET, in any case.
std::optional<spdlog::level::level_enum> parse_level(std::string_view name);

// What a service does with a TALUVEX_LOG_LEVEL that names no level: refuse to start, or run
// at INFO without a word.
enum class UnknownLevel { refuse, info };

// Reads TALUVEX_LOG_LEVEL and installs the format (each message escaped()) on every logger. On an unknown level it
// either writes the reason to standard error and returns false, and the caller exits non-zero
// before doing anything else, or selects INFO and returns true. with_name adds the logger's
// name before the message ("name: message").
bool setup(bool with_name = false, UnknownLevel unknown = UnknownLevel::refuse);

// The named logger ("taluvex-coin", "common.settings_store"), created on first use with the
// shared sink, format and level.
std::shared_ptr<spdlog::logger> get(const std::string& name);

// Runs a start-up step whose failure is one warning on logger (warning formats the error's
// text): the service starts in any case.
template <typename Step>
void keep_going(spdlog::logger& logger, const char* warning, Step step) {
  try {
    step();
  } catch (const std::exception& e) {
    logger.warn(fmt::runtime(warning), e.what());
  }
}

// Sends every logger's lines to one more sink as well (existing loggers and those made
// later), for instance to keep the lines of a run in memory.
void add_sink(const spdlog::sink_ptr& sink);
void remove_sink(const spdlog::sink_ptr& sink);

// A logger for lines written on a hot path (one per HTTP request): a thread of its own writes
// them from a bounded queue, so a slow standard output never holds up the caller. The writer
// is woken by the first line after a quiet spell and then gathers lines for a short while
// (or until the queue is half full) and writes them together: under load a few wake-ups and
// writes a second instead of one per line. When the queue is full a new line is dropped, and
// the next line that finds room says how many were.
//
// Each line is a client's, and a client looping at the service must not fill the journal (its
// rate limit would then drop other lines, warnings too): the first line of a client is written
// at its level, those that follow within CLIENT_SPELL of it at DEBUG, and at the spell's end one
// INFO line says how many there were. The next line of the client is at its level again. A line
// of a higher level than any the spell has written yet is written at its level all the same: a
// refusal that follows a connect line is still seen, once a spell. The counts are never dropped:
// a full queue holds back request lines only.
class AsyncLogger {
 public:
  static constexpr std::chrono::seconds CLIENT_SPELL{10};
  // Clients in a spell at once; the lines of any more are counted together, as "other
  // clients". A client's entry goes at the end of its spell, so only a flood from many
  // addresses comes near it.
  static constexpr std::size_t CLIENTS_MAX = 4096;

  // A logger of its own, registered under name (a logger of that name made earlier gives way).
  AsyncLogger(const std::string& name, std::size_t queue_lines);
  // Written as through an existing logger: its name, its level and its sinks.
  AsyncLogger(std::shared_ptr<spdlog::logger> through, std::size_t queue_lines);
  // Writes what is queued before it returns, and the count of every spell under way.
  ~AsyncLogger();
  AsyncLogger(const AsyncLogger&) = delete;
  AsyncLogger& operator=(const AsyncLogger&) = delete;

  // A line of the client's (its address).
  void info(std::string_view client, std::string_view line) {
    log(spdlog::level::info, client, line);
  }
  void log(spdlog::level::level_enum level, std::string_view client, std::string_view line) {
    log(level, client, line, spdlog::log_clock::now());
  }
  // A line stamped with the time it happened, which may lie a while back.
  void log(spdlog::level::level_enum level, std::string_view client, std::string_view line,
           spdlog::log_clock::time_point at);
  // Writes what is queued now at once, without the writer's gathering, and returns once it is
  // written (or the logger ends): a line written directly after it follows every queued one.
  void flush();
  // Lines dropped so far.
  std::size_t dropped() const;

 private:
  struct Queued;
  void start_writer();
  void write_all();

  std::size_t queue_lines_;
  // The writer is woken when this many lines wait, not to wait out its gathering time.
  std::size_t wake_lines_;
  std::shared_ptr<spdlog::logger> logger_;
  bool registered_ = false;  // logger_ is registered as this one's own
  std::unique_ptr<Queued> queued_;
  std::thread writer_;
};

}  // namespace taluvex::log
