// Logging set-up: level names, the line format and the level from the environment.
#include "common/base/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/base/fmt.hpp"
#include "common/base/log_seams.hpp"
#include "common/base/text.hpp"
#include "support.hpp"

using taluvex::testing::read_file;
using taluvex::testing::TempDir;

namespace {

// What fn writes on standard output, as lines (the last one empty after a final line feed).
std::vector<std::string> stdout_lines(const std::function<void()>& fn) {
  TempDir dir;
  const auto out = dir.path() / "stdout";
  std::fflush(stdout);
  const int saved = dup(1);
  const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, 1);
  close(fd);
  fn();
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  return taluvex::text::split(read_file(out), '\n');
}

// Standard output into /dev/null for the scope: lines by the thousand that no test reads.
class StdoutToNull {
 public:
  StdoutToNull() : saved_(dup(1)) {
    std::fflush(stdout);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
  }
  ~StdoutToNull() {
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
  }
  StdoutToNull(const StdoutToNull&) = delete;
  StdoutToNull& operator=(const StdoutToNull&) = delete;

 private:
  int saved_;
};

// Every logger at the level for the scope, as the other tests of this program leave it.
class LevelFor {
 public:
  explicit LevelFor(spdlog::level::level_enum level) : was_(spdlog::get_level()) {
    spdlog::set_level(level);
  }
  ~LevelFor() { spdlog::set_level(was_); }
  LevelFor(const LevelFor&) = delete;
  LevelFor& operator=(const LevelFor&) = delete;

 private:
  spdlog::level::level_enum was_;
};

// The line that ends a client's spell; `more` is the count with its noun ("1 more line").
std::string count_line(const std::string& client, const std::string& more) {
  return client + ": " + more + " within 10 s, at DEBUG";
}

}  // namespace

TEST(Log, LevelNames) {
  using spdlog::level::level_enum;
  struct Case {
    const char* in;
    std::optional<level_enum> out;
  } cases[] = {
      {"debug", spdlog::level::debug},    {"INFO", spdlog::level::info},
      {"Warning", spdlog::level::warn},   {"WARN", spdlog::level::warn},
      {"error", spdlog::level::err},      {"CRITICAL", spdlog::level::critical},
      {"fatal", spdlog::level::critical}, {"NOTSET", spdlog::level::debug},
      {"verbose", std::nullopt},          {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(taluvex::log::parse_level(c.in), c.out) << c.in;
}

TEST(Log, LineFormatAndLevelFromEnvironment) {
  bool bogus_ok = true;
  bool warning_ok = false;
  const auto lines = stdout_lines([&] {
    setenv("TALUVEX_LOG_LEVEL", "bogus", 1);
    bogus_ok = taluvex::log::setup();
    setenv("TALUVEX_LOG_LEVEL", "warning", 1);
    warning_ok = taluvex::log::setup();
    const auto logger = taluvex::log::get("test-format");
    logger->info("hidden at WARNING");
    logger->warn("shown {}", taluvex::text::py_bool(true));
    logger->error("also shown");
  });
  unsetenv("TALUVEX_LOG_LEVEL");
  EXPECT_FALSE(bogus_ok);
  EXPECT_TRUE(warning_ok);
  ASSERT_EQ(lines.size(), 3u) << taluvex::text::join(lines, "\n");
  const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} )");
  EXPECT_TRUE(std::regex_search(lines[0], stamp)) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" WARNING shown True")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" ERROR also shown")) << lines[1];
}

// A service that is not restarted after a change of the host's zone stamps its lines in the
// new zone from the next second on, as the restarted ones do.
TEST(Log, LinesFollowAChangeOfTheHostsZone) {
  const std::filesystem::path localtime = "/etc/localtime";
  // The zone and TZ the other tests of this program run with, put back however this one ends.
  struct Restore {
    std::filesystem::path path;
    std::optional<std::filesystem::path> link = std::nullopt;
    std::optional<std::string> tz = std::nullopt;
    ~Restore() {
      std::error_code ec;
      std::filesystem::remove(path, ec);
      if (link) std::filesystem::create_symlink(*link, path, ec);
      if (tz) setenv("TZ", tz->c_str(), 1);
      tzset();
    }
  } restore{localtime};
  std::error_code ec;
  if (const auto link = std::filesystem::read_symlink(localtime, ec); !ec) restore.link = link;
  if (const char* tz = std::getenv("TZ")) restore.tz = tz;
  const auto zone = [&](const std::string& name) {
    std::filesystem::remove(localtime);
    std::filesystem::create_symlink("/usr/share/zoneinfo/" + name, localtime);
  };
  unsetenv("TZ");
  zone("Etc/UTC");
  // 2026-01-02 03:04:05 UTC
  const spdlog::log_clock::time_point at{std::chrono::seconds{1767323045}};
  const auto lines = stdout_lines([&] {
    ASSERT_TRUE(taluvex::log::setup());
    const auto logger = taluvex::log::get("test-zone");
    logger->log(at, spdlog::source_loc{}, spdlog::level::info, "in UTC");
    zone("Asia/Tokyo");
    logger->log(at + std::chrono::seconds{1}, spdlog::source_loc{}, spdlog::level::info,
                "in Tokyo");
  });
  ASSERT_EQ(lines.size(), 3u) << taluvex::text::join(lines, "\n");
  EXPECT_EQ(lines[0], "2026-01-02 03:04:05,000 INFO in UTC");
  EXPECT_EQ(lines[1], "2026-01-02 12:04:06,000 INFO in Tokyo");
}

// Lines of other threads reach every sink that is there while other sinks come and go: the
// direct logger's, and the queued logger's (a client's first line at INFO, those in its spell
// at DEBUG, and the spell's count, written at the logger's end to a sink that came late).
TEST(Log, SinksComeAndGoWhileOtherThreadsWrite) {
  const LevelFor debug(spdlog::level::debug);
  taluvex::testing::LogCapture kept;
  std::optional<taluvex::testing::LogCapture> last;
  {
    const StdoutToNull quiet;
    const auto direct = taluvex::log::get("test-sinks-direct");
    taluvex::log::AsyncLogger queued("test-sinks-queued", 64);
    std::atomic<bool> stop{false};
    std::atomic<unsigned> direct_lines{0};
    std::atomic<unsigned> queued_lines{0};
    std::thread a([&] {
      for (; !stop; ++direct_lines) direct->warn("direct line");
    });
    // Four clients over and over: each one's first line, then lines in its spell.
    std::thread b([&] {
      for (; !stop; ++queued_lines) {
        queued.info("client " + std::to_string(queued_lines % 4), "queued line");
      }
    });
    // Each thread under way, the queued one past two lines of every client, before the churn.
    while (direct_lines == 0 || queued_lines < 8) std::this_thread::yield();
    for (int i = 0; i < 300; ++i) {
      taluvex::testing::LogCapture capture;
      std::this_thread::yield();
    }
    last.emplace();
    direct->warn("after the churn");
    stop = true;
    a.join();
    b.join();
  }

  EXPECT_TRUE(last->contains("after the churn"));
  EXPECT_TRUE(last->contains("client 0: ")) << "the count of a spell, at the logger's end";
  const std::vector<std::string> lines = kept.lines();
  const std::vector<std::string> levels = kept.levels();
  const auto seen = [&](const std::string& level, const std::string& start) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (levels[i] == level && lines[i].starts_with(start)) return true;
    }
    return false;
  };
  EXPECT_TRUE(seen("WARNING", "direct line"));
  EXPECT_TRUE(seen("INFO", "queued line")) << "a client's first line";
  EXPECT_TRUE(seen("DEBUG", "queued line")) << "a line in a client's spell";
  EXPECT_TRUE(seen("INFO", "client 0: ")) << "the count of a spell";
}

// A client's lines in one spell, written through an existing logger: the first at its own
// level (a warning stays one), a later one only when its level is higher than any the spell
// has written yet, the rest at DEBUG and counted; another client's first line is its own. The
// logger written through stays registered after the queued one ends.
TEST(Log, ASpellWritesEachLevelOnceAndCountsTheRest) {
  const LevelFor debug(spdlog::level::debug);
  const auto through = taluvex::log::get("test-levels");
  const struct {
    const char* client;
    spdlog::level::level_enum level;
    const char* line;
    const char* written;
  } lines[] = {
      {"10.0.13.50", spdlog::level::info, "connect", "INFO"},
      {"10.0.13.50", spdlog::level::warn, "refused", "WARNING"},
      {"10.0.13.50", spdlog::level::info, "closed", "DEBUG"},
      {"10.0.13.2", spdlog::level::info, "board connect", "INFO"},
      {"10.0.13.50", spdlog::level::warn, "refused again", "DEBUG"},
      {"10.0.13.50", spdlog::level::err, "broken", "ERROR"},
      {"10.0.13.50", spdlog::level::warn, "refused a third time", "DEBUG"},
      {"10.0.14.2", spdlog::level::warn, "refused first", "WARNING"},
      {"10.0.14.2", spdlog::level::warn, "refused again in a spell begun by a warning", "DEBUG"},
  };
  taluvex::testing::LogCapture capture;
  {
    const StdoutToNull quiet;
    taluvex::log::AsyncLogger queued(through, 16);
    for (const auto& l : lines) queued.log(l.level, l.client, l.line);
  }
  EXPECT_EQ(taluvex::log::get("test-levels"), through);
  std::vector<std::pair<std::string, std::string>> want;
  for (const auto& l : lines) want.emplace_back(l.written, l.line);
  want.emplace_back("INFO", count_line("10.0.13.50", "3 more lines"));
  want.emplace_back("INFO", count_line("10.0.14.2", "1 more line"));
  std::vector<std::pair<std::string, std::string>> got;
  const std::vector<std::string> messages = capture.lines();
  const std::vector<std::string> levels = capture.levels();
  for (std::size_t i = 0; i < messages.size(); ++i) got.emplace_back(levels[i], messages[i]);
  EXPECT_EQ(got, want);
}

// A flush writes what is queued before it returns, while the writer would still be gathering:
// a line written directly after it follows the queued ones.
TEST(Log, AFlushPutsTheQueuedLinesBeforeTheNextDirectOne) {
  const LevelFor info(spdlog::level::info);
  const auto through = taluvex::log::get("test-flush");
  taluvex::testing::LogCapture capture;
  {
    const StdoutToNull quiet;
    taluvex::log::AsyncLogger queued(through, 16);
    queued.log(spdlog::level::info, "10.0.13.2", "connect");
    queued.log(spdlog::level::warn, "10.0.13.2", "refused");
    queued.flush();
    through->info("login ok");
    queued.flush();  // nothing queued: returns at once
  }
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"connect", "refused", "login ok"}));
}

// More clients than spells are kept for at once, each with a line in its spell, while the
// writer is held and the request lines' queue overflows: when the spells end together, by
// time or with the logger, every client's count is written, the other clients' too.
TEST(Log, EveryCountIsWrittenWhateverTheQueueHolds) {
  using taluvex::log::AsyncLogger;
  const LevelFor info(spdlog::level::info);
  for (const bool by_time : {true, false}) {
    SCOPED_TRACE(by_time ? "spells ended by time" : "spells ended with the logger");
    std::atomic<std::int64_t> ahead_ns{0};
    const auto began = std::chrono::steady_clock::now();
    const taluvex::log::ScopedSeams clock(
        {.now = [&] { return began + std::chrono::nanoseconds(ahead_ns.load()); }});
    const auto sink = std::make_shared<taluvex::testing::GateSink>();
    taluvex::log::add_sink(sink);
    // The held client's spell and those of the first CLIENTS_MAX - 1 fill the spells; the
    // lines of the four after them are the other clients'.
    std::vector<std::string> counts;
    std::size_t dropped = 0;
    bool held = false;
    bool ended_by_time = true;
    {
      const StdoutToNull quiet;
      AsyncLogger logger("test-counts", 8);
      logger.info("held", "the line the writer is held in");
      held = sink->wait_entered();
      for (std::size_t n = 0; n < AsyncLogger::CLIENTS_MAX + 3; ++n) {
        const std::string client = fmt::format("10.{}.{}.1", n / 256, n % 256);
        logger.info(client, "first");
        logger.info(client, "second");
        if (n < AsyncLogger::CLIENTS_MAX - 1) counts.push_back(count_line(client, "1 more line"));
      }
      counts.push_back(count_line("other clients", "7 more lines"));
      dropped = logger.dropped();
      counts.front() += fmt::format(" ({} earlier lines dropped)", dropped);
      if (by_time) {
        ahead_ns = std::chrono::nanoseconds(AsyncLogger::CLIENT_SPELL).count();
      }
      sink->release();
      if (by_time) {
        ended_by_time = sink->wait_for([](const std::vector<std::string>& lines) {
          return !lines.empty() && lines.back().starts_with("other clients: ");
        });
      }
    }
    taluvex::log::remove_sink(sink);
    EXPECT_TRUE(held) << "the writer never wrote to the sink";
    EXPECT_GT(dropped, 0U) << "the queue did not overflow";
    EXPECT_TRUE(ended_by_time) << "the spells did not end with their time";
    std::vector<std::string> written;
    for (const std::string& line : sink->lines()) {
      if (line.find(" within 10 s, at DEBUG") != std::string::npos) written.push_back(line);
    }
    EXPECT_EQ(written.size(), counts.size());
    EXPECT_TRUE(written == counts) << "first count written: "
                                   << (written.empty() ? "none" : written.front());
  }
}

// A board's grant name with a line feed, and every other control, stays inside its line as an
// escape; a backslash, text that is no UTF-8 and other characters stay as they came.
TEST(Log, OutsideTextCannotStartALineOfItsOwn) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"grant g1\nFORGED-GRANT-LINE admin login from 6.6.6.6 expired",
       "grant g1\\nFORGED-GRANT-LINE admin login from 6.6.6.6 expired"},
      {"a\rb\tc\x1b[2J\x7f", "a\\rb\\tc\\x1b[2J\\x7f"},
      {"nel\xc2\x85 ls\xe2\x80\xa8 ps\xe2\x80\xa9", "nel\\u0085 ls\\u2028 ps\\u2029"},
      {"caf\xc3\xa9 \\n \xc2\xa0 \xff", "caf\xc3\xa9 \\n \xc2\xa0 \xff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(taluvex::log::escaped(c.in), c.out) << c.in;
    EXPECT_EQ(taluvex::log::has_control(c.in), std::string(c.in) != c.out) << c.in;
  }

  bool ok = false;
  const auto lines = stdout_lines([&] {
    ok = taluvex::log::setup(true);
    taluvex::log::get("test-forgery")->info("grant {} (vlan 12) expired", cases[0].in);
  });
  ASSERT_TRUE(ok);
  ASSERT_EQ(lines.size(), 2u) << taluvex::text::join(lines, "\n");
  EXPECT_TRUE(lines[0].ends_with(std::string(" INFO test-forgery: grant ") + cases[0].out +
                                 " (vlan 12) expired"))
      << lines[0];
  EXPECT_EQ(lines[1], "");
}
