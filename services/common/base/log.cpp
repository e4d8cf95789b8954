#include "common/base/log.hpp"

#include <spdlog/async_logger.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/pattern_formatter.h>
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
std::vector<spdlog::sink_ptr> g_extra_sinks;

spdlog::sink_ptr shared_sink() {
  if (!g_sink) g_sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  return g_sink;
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
  std::vector<spdlog::sink_ptr> sinks{shared_sink()};
  sinks.insert(sinks.end(), g_extra_sinks.begin(), g_extra_sinks.end());
  auto logger = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
  spdlog::initialize_logger(logger);
  return logger;
}

AsyncLogger::AsyncLogger(const std::string& name, std::size_t queue_lines)
    : pool_(std::make_shared<spdlog::details::thread_pool>(queue_lines, 1)) {
  std::lock_guard lock(g_mutex);
  std::vector<spdlog::sink_ptr> sinks{shared_sink()};
  sinks.insert(sinks.end(), g_extra_sinks.begin(), g_extra_sinks.end());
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

void AsyncLogger::info(std::string_view line) {
  const std::size_t overruns = pool_->overrun_counter();
  const std::lock_guard lock(mutex_);
  if (overruns > reported_) {
    logger_->info("{} ({} earlier lines dropped)", line, overruns - reported_);
    reported_ = overruns;
  } else {
    logger_->info("{}", line);
  }
}

std::size_t AsyncLogger::dropped() const { return pool_->overrun_counter(); }

void add_sink(const spdlog::sink_ptr& sink) {
  std::lock_guard lock(g_mutex);
  g_extra_sinks.push_back(sink);
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) {
    sink->set_formatter(make_formatter(false));
    l->sinks().push_back(sink);
  });
}

void remove_sink(const spdlog::sink_ptr& sink) {
  std::lock_guard lock(g_mutex);
  std::erase(g_extra_sinks, sink);
  spdlog::apply_all(
      [&](const std::shared_ptr<spdlog::logger>& l) { std::erase(l->sinks(), sink); });
}

}  // namespace taluvex::log
