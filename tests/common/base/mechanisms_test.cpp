// The small shared mechanisms: command runner, atomic file, JSON text, logging set-up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <thread>

#include "common/base/atomic_file.hpp"
#include "common/base/clock.hpp"
#include "common/base/command.hpp"
#include "common/base/json_text.hpp"
#include "common/base/log.hpp"
#include "common/base/signals.hpp"
#include "common/base/text.hpp"
#include "support.hpp"

using namespace std::chrono_literals;
namespace cmd = taluvex::command;
using taluvex::testing::read_file;
using taluvex::testing::TempDir;

// A non-zero exit status alone makes ok() false, and message() then gives the standard error text
// without its newline.
TEST(Command, CapturesStatusAndBothStreams) {
  const auto r = cmd::run({"sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "err");
  EXPECT_TRUE(cmd::run({"true"}).ok());
}

// The input is larger than a Linux pipe holds by default (65536 bytes), so the runner has to go on
// writing while the child reads. wc prints its count only at end of input, so the result also
// proves that the pipe was closed.
TEST(Command, FeedsStandardInput) {
  std::string big(200000, 'x');
  const auto r = cmd::run({"wc", "-c"}, {.timeout = 5s, .input = big});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(std::stoi(r.out), 200000);
}

// A program that cannot be found is reported in the result and not thrown, with its name in the
// error text.
TEST(Command, MissingProgramIsAnErrorResult) {
  const auto r = cmd::run({"no-such-program-here"});
  EXPECT_TRUE(r.not_found);
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.error.find("no-such-program-here"), std::string::npos);
}

TEST(Command, TimeOutKillsTheWholeGroup) {
  TempDir dir;
  const auto marker = dir.path() / "late";
  // The grandchild would write the marker after 2 s unless the group is killed.
  const auto r = cmd::run({"sh", "-c", "(sleep 2; touch " + marker.string() + ") & sleep 30"},
                          {.timeout = 300ms, .input = {}});
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.ok());
  // Waits past the 2 s at which the grandchild would touch the marker. Checked at once, the marker
  // would be absent even if the grandchild had survived.
  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(Command, ChildHasNoInheritedDescriptorsOrBlockedSignals) {
  // Without close-on-exec this descriptor would survive into the child unless the runner closes
  // it, and the count below would be 5.
  const int fd = open("/dev/null", O_RDONLY);  // not close-on-exec
  const auto r = cmd::run({"sh", "-c", "ls /proc/self/fd | wc -l; grep SigBlk /proc/self/status"});
  close(fd);
  // 0, 1, 2 and the directory ls itself opens.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "4");
  // A signal mask survives both fork and exec, so grep shows the mask the shell was started with.
  // All zeros means that no signal blocked in the parent stays blocked in the command.
  EXPECT_NE(r.out.find("SigBlk:\t0000000000000000"), std::string::npos) << r.out;
}

// Two shapes are hidden: the argument after a name such as pppoe.password, and the part after "="
// in --password=abc. The arguments that follow stay readable, so hiding one value does not swallow
// the rest of the line.
TEST(Command, DescribeRedactsPasswords) {
  EXPECT_EQ(cmd::describe(
                {"nmcli", "con", "mod", "x", "pppoe.password", "s3cret", "ipv4.method", "auto"}),
            "nmcli con mod x pppoe.password *** ipv4.method auto");
  EXPECT_EQ(cmd::describe({"tool", "--password=abc", "--user", "u"}),
            "tool --password=*** --user u");
}

// The second write must change the mode as well as the content. The single directory entry at the
// end is the target itself, so neither write left a temporary behind.
TEST(AtomicFile, ReplacesWithModeAndLeavesNoTemporary) {
  TempDir dir;
  const auto target = dir.path() / "conf";
  taluvex::atomic_file::write(target, "one\n");
  taluvex::atomic_file::write(target, "two\n", 0600);
  EXPECT_EQ(read_file(target), "two\n");
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// Renaming a regular file onto a directory fails, which forces an error after the temporary has
// been written. The one entry counted is the directory "sub"; the iterator does not descend, so
// the file inside it is not counted.
TEST(AtomicFile, FailureLeavesTargetAndNoTemporary) {
  TempDir dir;
  const auto target = dir.path() / "sub";
  std::filesystem::create_directory(target);  // a directory cannot be renamed over
  std::filesystem::path file = target / "x";
  taluvex::testing::write_file(file, "keep");
  EXPECT_THROW(taluvex::atomic_file::write(target, "new"), std::system_error);
  EXPECT_EQ(read_file(file), "keep");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(AtomicFile, CheckSeesTheFinishedTemporaryAndCanRefuseIt) {
  TempDir dir;
  const auto target = dir.path() / "conf";
  taluvex::testing::write_file(target, "old\n");
  std::filesystem::path seen;
  // The check runs before the rename, when content and mode are already final. The temporary lies
  // beside the target, which keeps the rename within one file system, where it is atomic. Its path
  // is kept in seen to show afterwards that the name is gone.
  taluvex::atomic_file::write(target, "accepted\n", 0640, [&](const std::filesystem::path& tmp) {
    seen = tmp;
    EXPECT_EQ(read_file(tmp), "accepted\n");
    EXPECT_EQ(std::filesystem::status(tmp).permissions(), static_cast<std::filesystem::perms>(0640));
    EXPECT_EQ(tmp.parent_path(), target.parent_path());
  });
  EXPECT_EQ(read_file(target), "accepted\n");
  EXPECT_FALSE(std::filesystem::exists(seen));

  // An exception from the check reaches the caller with its own type. The target keeps the
  // previously accepted content, and the refused temporary is removed.
  const auto refuse = [](const std::filesystem::path&) { throw std::invalid_argument("no"); };
  EXPECT_THROW(taluvex::atomic_file::write(target, "refused\n", 0644, refuse),
               std::invalid_argument);
  EXPECT_EQ(read_file(target), "accepted\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(JsonText, WritesPythonStyleSeparatorsInOrder) {
  nlohmann::ordered_json j;
  j["slot_on"] = false;
  j["accepted"] = 12;
  j["rejected"] = 3;
  EXPECT_EQ(taluvex::json_text::dumps(j), R"({"slot_on": false, "accepted": 12, "rejected": 3})");
  nlohmann::ordered_json k = {{"n", "caf\u00e9 \"q\"\n"},
                              {"l", {1, nullptr, "x"}},
                              {"o", nlohmann::ordered_json::object()}};
  EXPECT_EQ(taluvex::json_text::dumps(k),
            "{\"n\": \"caf\u00e9 \\\"q\\\"\\n\", \"l\": [1, null, \"x\"], \"o\": {}}");
}

// Case does not matter, and WARN and fatal are aliases. NOTSET maps to debug, while an unknown or
// empty name gives nullopt, so the caller can tell a bad setting from a valid one.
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
  // Empties the buffer while descriptor 1 is still the real standard output; earlier test output
  // would otherwise land in the captured file and upset the line count.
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
  // Has to come before descriptor 1 is restored, or log text still in the buffer would go to the
  // real output.
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  unsetenv("TALUVEX_LOG_LEVEL");
  // The results are checked only now that standard output is back, so a failure message is not
  // written into the capture file.
  EXPECT_FALSE(bogus_ok);
  EXPECT_TRUE(warning_ok);
  const auto lines = taluvex::text::split(read_file(out), '\n');
  // Two log lines and the empty piece after the last newline make three. If the info line had
  // passed the warning level, there would be four.
  ASSERT_EQ(lines.size(), 3u) << read_file(out);
  const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} )");
  EXPECT_TRUE(std::regex_search(lines[0], stamp)) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" WARNING shown True")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" ERROR also shown")) << lines[1];
}

// The set has to exist before raise: it blocks both signals, and the default action of an
// unblocked SIGUSR2 would end the test process. Each wait takes one pending signal, so the last
// one finds nothing.
TEST(Signals, BecomeEventsReadOnANormalThread) {
  taluvex::signals::SignalSet set{SIGUSR1, SIGUSR2};
  EXPECT_EQ(set.wait(0ms), std::nullopt);
  // Blocked, so delivery cannot run a handler or end the process: it waits in the set.
  raise(SIGUSR2);
  EXPECT_EQ(set.wait(1000ms), SIGUSR2);
  EXPECT_EQ(set.wait(0ms), std::nullopt);
}

TEST(Clock, PinnedWallClockMovesOnlyWhenTold) {
  taluvex::clock::pin(1700000000.75);
  EXPECT_EQ(taluvex::clock::now_unix(), 1700000000);
  // The fraction is kept between calls: .75 plus 0.5 makes 1700000001.25, which reads as
  // 1700000001. Had pin dropped the .75, the second would not have changed.
  taluvex::clock::advance(0.5);
  EXPECT_EQ(taluvex::clock::now_unix(), 1700000001);
  const auto mono = taluvex::clock::monotonic_ns();
  // Two readings may be equal, so the monotonic clock is only required not to go back.
  EXPECT_GE(taluvex::clock::monotonic_ns(), mono);
  // The pin outlives the call that set it, so it is lifted here before later tests in the same
  // process read the time.
  taluvex::clock::unpin();
  EXPECT_GT(taluvex::clock::now_unix(), 1700000001);
}
