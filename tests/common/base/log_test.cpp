// Logging set-up: level names, the line format and the level from the environment.
#include "common/base/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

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

TEST(Log, SinksComeAndGoWhileOtherThreadsWrite) {
  std::fflush(stdout);
  const int saved = dup(1);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  close(null);
  {
    const auto direct = taluvex::log::get("test-sinks-direct");
    taluvex::log::AsyncLogger queued("test-sinks-queued", 64);
    std::atomic<bool> stop{false};
    std::thread a([&] {
      while (!stop) direct->warn("direct line");
    });
    // A client of its own for each line, so that every one is written.
    std::thread b([&] {
      for (unsigned n = 0; !stop; ++n) queued.info(std::to_string(n), "queued line");
    });
    for (int i = 0; i < 300; ++i) {
      taluvex::testing::LogCapture capture;
      std::this_thread::yield();
    }
    taluvex::testing::LogCapture last;
    direct->warn("after the churn");
    stop = true;
    a.join();
    b.join();
    EXPECT_TRUE(last.contains("after the churn"));
  }
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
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
