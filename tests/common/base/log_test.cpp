// Logging set-up: level names, the line format and the level from the environment.
#include "common/base/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <regex>
#include <thread>

#include "common/base/text.hpp"
#include "support.hpp"

using taluvex::testing::read_file;
using taluvex::testing::TempDir;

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
  TempDir dir;
  const auto out = dir.path() / "stdout";
  std::fflush(stdout);
  const int saved = dup(1);
  const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, 1);
  close(fd);
  setenv("TALUVEX_LOG_LEVEL", "bogus", 1);
  const bool bogus_ok = taluvex::log::setup();
  setenv("TALUVEX_LOG_LEVEL", "warning", 1);
  const bool warning_ok = taluvex::log::setup();
  const auto logger = taluvex::log::get("test-format");
  logger->info("hidden at WARNING");
  logger->warn("shown {}", taluvex::text::py_bool(true));
  logger->error("also shown");
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  unsetenv("TALUVEX_LOG_LEVEL");
  EXPECT_FALSE(bogus_ok);
  EXPECT_TRUE(warning_ok);
  const auto lines = taluvex::text::split(read_file(out), '\n');
  ASSERT_EQ(lines.size(), 3u) << read_file(out);
  const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} )");
  EXPECT_TRUE(std::regex_search(lines[0], stamp)) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" WARNING shown True")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" ERROR also shown")) << lines[1];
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
    std::thread b([&] {
      while (!stop) queued.info("queued line");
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
