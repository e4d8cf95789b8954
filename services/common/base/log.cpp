#include "common/base/log.hpp"

#include <pthread.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/base/fmt.hpp"
#include "common/base/log_seams.hpp"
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

// The message, escaped(): the one place every line passes.
class Message : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    const std::string_view payload(msg.payload.data(), msg.payload.size());
    if (!has_control(payload)) {
      dest.append(payload.data(), payload.data() + payload.size());
      return;
    }
    const std::string safe = escaped(payload);
    dest.append(safe.data(), safe.data() + safe.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<Message>();
  }
};

// The length of the control at i (1 to 3 bytes), 0 when there is none.
std::size_t control_at(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t at) {
    return at < text.size() ? static_cast<unsigned char>(text[at]) : 0u;
  };
  const unsigned first = byte(i);
  if (first < 0x20 || first == 0x7f) return 1;
  if (first == 0xc2 && byte(i + 1) >= 0x80 && byte(i + 1) <= 0x9f) return 2;
  if (first == 0xe2 && byte(i + 1) == 0x80 && (byte(i + 2) == 0xa8 || byte(i + 2) == 0xa9)) {
    return 3;
  }
  return 0;
}

// Set on the queued writer's thread while it writes a batch: the batch is flushed once at its
// end rather than at each of its lines.
thread_local bool t_batching = false;

// Standard output, each line written through at once (a process killed a moment later keeps
// what it logged), except inside a queued writer's batch.
class StdoutSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    std::fwrite(formatted.data(), 1, formatted.size(), stdout);
    if (!t_batching) std::fflush(stdout);
  }
  void flush_() override { std::fflush(stdout); }
};

std::mutex g_mutex;
spdlog::sink_ptr g_sink;
// Added sinks hang off one sink that every logger holds from its start, so a logger's own
// list never changes while another thread (or the async writer) walks it.
std::shared_ptr<spdlog::sinks::dist_sink_mt> g_extra_sinks;

std::vector<spdlog::sink_ptr> logger_sinks() {
  if (!g_sink) g_sink = std::make_shared<StdoutSink>();
  if (!g_extra_sinks) g_extra_sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
  return {g_sink, g_extra_sinks};
}

// Lines are stamped in the host's local time. A process reads the zone once, at its first
// local time: after a change of the host's zone a service that was not restarted (the coin
// daemon never is for it) would stamp on in the old zone beside the others. So the zone is
// looked up again whenever a line falls in a new second: tzset() rereads /etc/localtime only
// when the file changed, and the pattern turns a second into local time once anyway.
class ZoneFollowing final : public spdlog::formatter {
 public:
  explicit ZoneFollowing(std::unique_ptr<spdlog::formatter> pattern)
      : pattern_(std::move(pattern)) {}
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const auto second =
        std::chrono::duration_cast<std::chrono::seconds>(msg.time.time_since_epoch());
    if (second != last_second_) {
      tzset();
      last_second_ = second;
    }
    pattern_->format(msg, dest);
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<ZoneFollowing>(pattern_->clone());
  }

 private:
  std::unique_ptr<spdlog::formatter> pattern_;
  std::chrono::seconds last_second_{-1};
};

std::unique_ptr<spdlog::formatter> make_formatter(bool with_name) {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  f->add_flag<LevelName>('*');
  f->add_flag<Message>('~');
  f->set_pattern(with_name ? "%Y-%m-%d %H:%M:%S,%e %* %n: %~" : "%Y-%m-%d %H:%M:%S,%e %* %~");
  return std::make_unique<ZoneFollowing>(std::move(f));
}

}  // namespace

bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (control_at(text, i) != 0) return true;
  }
  return false;
}

std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = control_at(text, i);
    if (length == 0) {
      out.push_back(text[i++]);
      continue;
    }
    const auto first = static_cast<unsigned char>(text[i]);
    if (first == '\n') {
      out += "\\n";
    } else if (first == '\r') {
      out += "\\r";
    } else if (first == '\t') {
      out += "\\t";
    } else if (length == 1) {
      out += fmt::format("\\x{:02x}", first);
    } else if (length == 2) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
    } else {
      out += fmt::format("\\u{:04x}", 0x2000u + static_cast<unsigned char>(text[i + 2]) - 0x80u);
    }
    i += length;
  }
  return out;
}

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

::taluvex::seams::Slot<Seams> installed_seams;

namespace {

// How long the writer gathers lines after the first one woke it.
constexpr std::chrono::milliseconds GATHER{50};
// How often the writer looks for spells that have ended while no line came.
constexpr std::chrono::seconds SPELL_LOOK{1};
constexpr std::string_view OTHER_CLIENTS = "other clients";

std::chrono::steady_clock::time_point steady_now() {
  const Seams& hooks = installed_seams.get();
  return hooks.now ? hooks.now() : std::chrono::steady_clock::now();
}

}  // namespace

struct AsyncLogger::Queued {
  struct Mark {
    spdlog::log_clock::time_point at;
    std::size_t end;  // a line runs from the previous mark's end to this one's
    spdlog::level::level_enum level;
  };
  struct Batch {
    std::string text;
    std::vector<Mark> marks;
    // The marks of request lines, which alone the queue's bound holds back: the counts at the
    // spells' ends, one at most for each spell, are written whatever the requests fill.
    std::size_t requests = 0;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };
  // A client's spell: when its first line came, the highest level it has written, and how
  // many lines it held back at DEBUG.
  struct Spell {
    std::chrono::steady_clock::time_point began;
    spdlog::level::level_enum written;
    std::size_t more = 0;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::condition_variable written_out;  // a batch was written
  Batch filling;
  bool stop = false;
  bool hurry = false;          // a flush waits: no gathering
  std::uint64_t appended = 0;  // lines queued so far
  std::uint64_t written = 0;   // of them, lines written so far
  std::size_t dropped = 0;
  std::size_t unreported = 0;
  std::unordered_map<std::string, Spell, TextHash, std::equal_to<>> spells;
  // The clients in the order their spells began, which is the order they end in.
  std::deque<std::string> spell_order;

  // Queues a request's line, or counts it dropped when the queue is full.
  bool add(std::string_view line, spdlog::level::level_enum level, std::size_t most,
           spdlog::log_clock::time_point at) {
    if (filling.requests >= most) {
      ++dropped;
      ++unreported;
      return false;
    }
    append(line, level, at);
    ++filling.requests;
    return true;
  }

  void append(std::string_view line, spdlog::level::level_enum level,
              spdlog::log_clock::time_point at = spdlog::log_clock::now()) {
    filling.text.append(line);
    if (unreported > 0) {
      filling.text +=
          fmt::format(" ({} dropped)", text::count_of(unreported, "earlier line", "earlier lines"));
      unreported = 0;
    }
    filling.marks.push_back({at, filling.text.size(), level});
    ++appended;
  }

  // Ends the spells begun before `before` (every one when none), each with the count of its
  // client's lines after the first, when there were any.
  void end_spells(std::optional<std::chrono::steady_clock::time_point> before) {
    while (!spell_order.empty()) {
      const auto spell = spells.find(spell_order.front());
      if (before && spell->second.began > *before) return;
      if (spell->second.more > 0) {
        append(fmt::format("{}: {} within {} s, at DEBUG", spell->first,
                           text::count_of(spell->second.more, "more line", "more lines"),
                           CLIENT_SPELL.count()),
               spdlog::level::info);
      }
      spells.erase(spell);
      spell_order.pop_front();
    }
  }
};

AsyncLogger::AsyncLogger(const std::string& name, std::size_t queue_lines)
    : AsyncLogger(std::shared_ptr<spdlog::logger>(), queue_lines) {
  {
    const std::lock_guard lock(g_mutex);
    const auto sinks = logger_sinks();
    logger_ = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
    // Registered under its name so that the format, the level and added sinks reach it; a
    // logger of the same name made earlier gives way.
    spdlog::drop(name);
    spdlog::initialize_logger(logger_);
    registered_ = true;
  }
  start_writer();
}

AsyncLogger::AsyncLogger(std::shared_ptr<spdlog::logger> through, std::size_t queue_lines)
    : queue_lines_(std::max<std::size_t>(queue_lines, 1)),
      wake_lines_(std::max<std::size_t>(queue_lines_ / 2, 1)),
      logger_(std::move(through)),
      queued_(std::make_unique<Queued>()) {
  queued_->filling.marks.reserve(queue_lines_);
  if (logger_) start_writer();
}

void AsyncLogger::start_writer() {
  writer_ = std::thread([this] { write_all(); });
  pthread_setname_np(writer_.native_handle(), "log-writer");
}

AsyncLogger::~AsyncLogger() {
  {
    const std::lock_guard lock(queued_->mutex);
    queued_->stop = true;
  }
  queued_->changed.notify_one();
  queued_->written_out.notify_all();
  if (writer_.joinable()) writer_.join();
  if (!registered_) return;
  const std::lock_guard lock(g_mutex);
  if (spdlog::get(logger_->name()) == logger_) spdlog::drop(logger_->name());
}

void AsyncLogger::log(spdlog::level::level_enum level, std::string_view client,
                      std::string_view line, spdlog::log_clock::time_point at) {
  if (!logger_->should_log(level)) return;
  const bool debug = logger_->should_log(spdlog::level::debug);
  std::size_t lines = 0;
  {
    const std::lock_guard lock(queued_->mutex);
    Queued& q = *queued_;
    std::string_view key = client;
    auto spell = q.spells.find(key);
    if (spell == q.spells.end() && q.spells.size() >= CLIENTS_MAX) {
      key = OTHER_CLIENTS;
      spell = q.spells.find(key);
    }
    if (spell != q.spells.end() && level > spell->second.written) {
      spell->second.written = level;
      if (!q.add(line, level, queue_lines_, at)) return;
    } else if (spell != q.spells.end()) {
      ++spell->second.more;
      if (!debug || !q.add(line, spdlog::level::debug, queue_lines_, at)) return;
    } else {
      q.spells.emplace(std::string(key), Queued::Spell{steady_now(), level});
      q.spell_order.emplace_back(key);
      if (!q.add(line, level, queue_lines_, at)) return;
    }
    lines = q.filling.requests;
  }
  // The writer sleeps until a first line comes, then gathers until the queue is half full.
  if (lines == 1 || lines == wake_lines_) queued_->changed.notify_one();
}

void AsyncLogger::flush() {
  std::unique_lock lock(queued_->mutex);
  Queued& q = *queued_;
  const std::uint64_t target = q.appended;
  if (q.written >= target || q.stop) return;
  q.hurry = true;
  q.changed.notify_one();
  q.written_out.wait(lock, [&] { return q.written >= target || q.stop; });
}

std::size_t AsyncLogger::dropped() const {
  const std::lock_guard lock(queued_->mutex);
  return queued_->dropped;
}

void AsyncLogger::write_all() {
  Queued& q = *queued_;
  Queued::Batch writing;
  writing.marks.reserve(queue_lines_);
  for (;;) {
    {
      std::unique_lock lock(q.mutex);
      // Asleep while nothing is queued, but for a look now and then while spells run.
      while (!q.stop && q.filling.marks.empty()) {
        if (q.spell_order.empty()) {
          q.changed.wait(lock);
          continue;
        }
        q.changed.wait_for(lock, SPELL_LOOK);
        q.end_spells(steady_now() - CLIENT_SPELL);
      }
      if (!q.stop) {
        q.changed.wait_for(lock, GATHER,
                           [&] { return q.stop || q.hurry || q.filling.requests >= wake_lines_; });
      }
      q.hurry = false;
      q.end_spells(q.stop ? std::nullopt : std::optional(steady_now() - CLIENT_SPELL));
      if (q.filling.marks.empty()) {
        q.written_out.notify_all();
        return;
      }
      std::swap(q.filling, writing);
    }
    t_batching = true;
    try {
      std::size_t begin = 0;
      for (const Queued::Mark& mark : writing.marks) {
        const spdlog::details::log_msg msg(
            mark.at, spdlog::source_loc{}, logger_->name(), mark.level,
            spdlog::string_view_t(writing.text.data() + begin, mark.end - begin));
        for (const spdlog::sink_ptr& sink : logger_->sinks()) {
          if (sink->should_log(msg.level)) sink->log(msg);
        }
        begin = mark.end;
      }
      for (const spdlog::sink_ptr& sink : logger_->sinks()) sink->flush();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "log lines lost: %s\n", e.what());
    }
    t_batching = false;
    {
      const std::lock_guard lock(q.mutex);
      q.written += writing.marks.size();
    }
    q.written_out.notify_all();
    writing.text.clear();
    writing.marks.clear();
    writing.requests = 0;
    // A burst of long lines, or the counts of many spells, may have grown the batch: keep what
    // a usual one needs.
    if (writing.text.capacity() > queue_lines_ * 512) writing.text.shrink_to_fit();
    if (writing.marks.capacity() > queue_lines_) {
      writing.marks.shrink_to_fit();
      writing.marks.reserve(queue_lines_);
    }
  }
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
