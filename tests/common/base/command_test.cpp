// The command runner: status and both streams, standard input, a missing program, the
// time-out that kills the whole group, a clean child, and redacted log lines.
#include "common/base/command.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support.hpp"

using namespace std::chrono_literals;
namespace cmd = taluvex::command;
using taluvex::testing::TempDir;

TEST(Command, CapturesStatusAndBothStreams) {
  const auto r = cmd::run({"sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "err");
  EXPECT_TRUE(cmd::run({"true"}).ok());
}

TEST(Command, FeedsStandardInput) {
  std::string big(200000, 'x');
  const auto r = cmd::run({"wc", "-c"}, {.timeout = 5s, .input = big});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(std::stoi(r.out), 200000);
}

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
  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(Command, ChildHasNoInheritedDescriptorsOrBlockedSignals) {
  const int fd = open("/dev/null", O_RDONLY);  // not close-on-exec
  const auto r = cmd::run({"sh", "-c", "ls /proc/self/fd | wc -l; grep SigBlk /proc/self/status"});
  close(fd);
  // 0, 1, 2 and the directory ls itself opens.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "4");
  EXPECT_NE(r.out.find("SigBlk:\t0000000000000000"), std::string::npos) << r.out;
}

TEST(Command, DescribeRedactsPasswords) {
  EXPECT_EQ(cmd::describe(
                {"nmcli", "con", "mod", "x", "pppoe.password", "s3cret", "ipv4.method", "auto"}),
            "nmcli con mod x pppoe.password *** ipv4.method auto");
  EXPECT_EQ(cmd::describe({"tool", "--password=abc", "--user", "u"}),
            "tool --password=*** --user u");
}
