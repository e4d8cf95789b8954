#include "common/base/log.hpp"

#include <spdlog/async_logger.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "common/base/text.hpp"

namespace taluvex::log {

namespace {

class LevelName : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    const std::string_view name = level_name(msg.level);
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelName>();
  }

 private:
  static std::string_view level_name(spdlog::level::level_enum l) {
    switch (l) {
      case spdlog::level::trace:
      case spdlog::level::debug:
        return "DEBUG";
      case spdlog::level::info:
        return "INFO";
      case spdlog::level::warn:
        return "WARNING";
      case spdlog::level::err:
        return "ERROR";
      default:
        return "CRITICAL";
    }
  }
};

std::mutex g_mutex;
spdlog::sink_ptr g_sink;
// Added sinks hang off one sink that every logger holds from its start, so a logger's own
// list never changes while another thread (or the async writer) walks it.
std::shared_ptr<spdlog::sinks::dist_sink_mt> g_extra_sinks;

std::vector<spdlog::sink_ptr> logger_sinks() {
  if (!g_sink) g_sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  if (!g_extra_sinks) g_extra_sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
  return {g_sink, g_extra_sinks};
}

std::unique_ptr<spdlog::formatter> make_formatter(bool with_name) {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  f->add_flag<LevelName>('*');
  f->set_pattern(with_name ? "%Y-%m-%d %H:%M:%S,%e %* %n: %v" : "%Y-%m-%d %H:%M:%S,%e %* %v");
  return f;
}

}  // namespace

std::optional<spdlog::level::level_enum> parse_level(std::string_view name) {
  const std::string n = text::upper(text::strip(name));
  if (n == "DEBUG" || n == "NOTSET") return spdlog::level::debug;
  if (n == "INFO") return spdlog::level::info;
  if (n == "WARNING" || n == "WARN") return spdlog::level::warn;
  if (n == "ERROR") return spdlog::level::err;
  if (n == "CRITICAL" || n == "FATAL") return spdlog::level::critical;
  return std::nullopt;
}

bool setup(bool with_name, UnknownLevel unknown) {
  const char* env = std::getenv("TALUVEX_LOG_LEVEL");
  const std::string wanted = env ? env : "INFO";
  auto level = parse_level(wanted);
  if (!level && unknown == UnknownLevel::info) level = spdlog::level::info;
  if (!level) {
    std::fprintf(stderr,
                 "invalid TALUVEX_LOG_LEVEL %s (use DEBUG, INFO, WARNING, ERROR or CRITICAL)\n",
                 text::repr(wanted).c_str());
    return false;
  }
  std::lock_guard lock(g_mutex);
  spdlog::set_formatter(make_formatter(with_name));
  spdlog::set_level(*level);
  spdlog::flush_on(spdlog::level::trace);
  return true;
}

std::shared_ptr<spdlog::logger> get(const std::string& name) {
  std::lock_guard lock(g_mutex);
  if (auto existing = spdlog::get(name)) return existing;
  const auto sinks = logger_sinks();
  auto logger = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
  spdlog::initialize_logger(logger);
  return logger;
}

// The queue holds messages, and a logger that flushes after each line posts a flush message
// behind it: room for two messages a line.
AsyncLogger::AsyncLogger(const std::string& name, std::size_t queue_lines)
    : queue_lines_(queue_lines),
      pool_(std::make_shared<spdlog::details::thread_pool>(2 * queue_lines, 1)) {
  std::lock_guard lock(g_mutex);
  const auto sinks = logger_sinks();
  logger_ = std::make_shared<spdlog::async_logger>(name, sinks.begin(), sinks.end(), pool_,
                                                   spdlog::async_overflow_policy::overrun_oldest);
  // Registered under its name so that the format, the level and added sinks reach it; a
  // logger of the same name made earlier gives way.
  spdlog::drop(name);
  spdlog::initialize_logger(logger_);
}

AsyncLogger::~AsyncLogger() {
  const std::lock_guard lock(g_mutex);
  if (spdlog::get(logger_->name()) == logger_) spdlog::drop(logger_->name());
}

// Only this object adds to the queue, under its lock, so a line that finds room keeps it: the
// line that reports the drops is never dropped itself.
void AsyncLogger::info(std::string_view line) {
  const std::lock_guard lock(mutex_);
  const std::size_t per_line = spdlog::level::info >= logger_->flush_level() ? 2 : 1;
  if (pool_->queue_size() >= queue_lines_ * per_line) {
    ++dropped_;
    ++unreported_;
    return;
  }
  if (unreported_ > 0) {
    logger_->info("{} ({} earlier lines dropped)", line, unreported_);
    unreported_ = 0;
  } else {
    logger_->info("{}", line);
  }
}

std::size_t AsyncLogger::dropped() const {
  const std::lock_guard lock(mutex_);
  return dropped_;
}

void add_sink(const spdlog::sink_ptr& sink) {
  std::lock_guard lock(g_mutex);
  logger_sinks();
  sink->set_formatter(make_formatter(false));
  g_extra_sinks->add_sink(sink);
}

void remove_sink(const spdlog::sink_ptr& sink) {
  std::lock_guard lock(g_mutex);
  logger_sinks();
  g_extra_sinks->remove_sink(sink);
}

}  // namespace taluvex::log
