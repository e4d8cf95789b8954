// The command runner: status and both streams, standard input, a missing program, the
// time-out that kills the whole group, a clean child, redacted log lines, and the detached
// commands that outlive the caller.
#include "common/base/command.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "command_limits.hpp"
#include "common/base/clock.hpp"
#include "common/base/text.hpp"
#include "support.hpp"

using namespace std::chrono_literals;
namespace cmd = taluvex::command;
using taluvex::testing::TempDir;
using taluvex::testing::UnhurriedCommands;

namespace {

// A FIFO made at path and opened for reading without waiting for a writer; -1 on failure.
int reading_fifo(const std::filesystem::path& path) {
  if (mkfifo(path.c_str(), 0600) != 0) return -1;
  return open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

// While the monotonic clock stands still (UnhurriedCommands), a thread that moves it on by a
// second once ready() holds, or after two minutes all the same (the test then fails on what
// ready() was to see): a command's limit passes only after what the test waits for.
std::thread clock_moved_once(std::function<bool()> ready) {
  return std::thread([ready = std::move(ready)] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!ready() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    taluvex::clock::advance_monotonic(std::chrono::nanoseconds(1s).count());
  });
}

}  // namespace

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

TEST(Command, EnvironmentOverridesReplaceOnlyTheirOwnNames) {
  setenv("TALUVEX_CMD_KEPT", "kept", 1);
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  const auto r = cmd::run({"env"}, {.timeout = 5s, .input = {}}, {{"LC_ALL", "C"}});
  unsetenv("TALUVEX_CMD_KEPT");
  unsetenv("LC_ALL");
  ASSERT_TRUE(r.ok());
  EXPECT_NE(r.out.find("\nTALUVEX_CMD_KEPT=kept\n"), std::string::npos);
  EXPECT_NE(r.out.find("LC_ALL=C\n"), std::string::npos);
  EXPECT_EQ(r.out.find("de_DE"), std::string::npos);
}

TEST(Command, MissingProgramIsAnErrorResult) {
  const auto r = cmd::run({"no-such-program-here"});
  EXPECT_TRUE(r.not_found);
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.error.find("no-such-program-here"), std::string::npos);
}

TEST(Command, TimeOutKillsTheWholeGroup) {
  TempDir dir;
  const auto alive = dir.path() / "alive";
  const int reading = reading_fifo(alive);
  ASSERT_GE(reading, 0);
  // What the pipe holds now: 'x' once the grandchild has begun, "" once no process holds its
  // writing end any more (or none yet), none while it is held with nothing in it.
  const auto look = [&]() -> std::optional<std::string> {
    char c = 0;
    const ssize_t n = read(reading, &c, 1);
    if (n < 0) return std::nullopt;
    return std::string(static_cast<std::size_t>(n), c);
  };
  // The monotonic clock stands still: the command's limit passes only once the grandchild,
  // which holds the writing end for 30 s unless the group is killed, has begun.
  std::optional<UnhurriedCommands> unhurried(std::in_place);
  std::atomic<bool> begun{false};
  std::thread mover = clock_moved_once([&] {
    if (!begun) begun = look() == std::optional<std::string>("x");
    return begun.load();
  });
  const auto r = cmd::run(
      {"sh", "-c", "(exec 3>\"$0\"; echo x >&3; exec sleep 30) & exec sleep 30", alive.string()},
      {.timeout = 300ms, .input = {}});
  mover.join();
  unhurried.reset();
  ASSERT_TRUE(begun) << "the grandchild never began within two minutes";
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.ok());
  const auto until = std::chrono::steady_clock::now() + 20s;
  std::optional<std::string> seen;
  while ((seen = look()) != std::optional<std::string>("") &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(seen, std::optional<std::string>("")) << "the grandchild outlived the time-out";
  close(reading);
}

// A child outside its own group at the time-out (one that left it, or under qemu-user one that
// has not reached it yet) is killed all the same, and the wait for it ends.
TEST(Command, TimeOutEndsAChildOutsideItsGroup) {
  TempDir dir;
  const auto moved = dir.path() / "moved";
  const int reading = reading_fifo(moved);
  ASSERT_GE(reading, 0);
  // The limit passes only once the child has left its group and said its pid.
  std::optional<UnhurriedCommands> unhurried(std::in_place);
  std::string said;
  std::thread mover = clock_moved_once([&] {
    char c = 0;
    while (read(reading, &c, 1) == 1) said += c;
    return said.ends_with('\n');
  });
  auto running = std::async(std::launch::async, [&] {
    // The child leaves its group for one its own child made, which it then ends: the group
    // outlives its founder while it has a member.
    return cmd::run({"perl", "-e",
                     "my $g = fork() // die; if (!$g) { sleep 600; exit }"
                     " setpgrp($g, $g) or die; setpgrp(0, $g) or die; kill('KILL', $g);"
                     " waitpid($g, 0); open(my $f, '>', $ARGV[0]) or die;"
                     " print $f \"$$\\n\"; close($f); sleep 600",
                     moved.string()},
                    {.timeout = 300ms, .input = {}});
  });
  mover.join();
  unhurried.reset();
  const pid_t child = said.ends_with('\n') ? std::stoi(said) : 0;
  // Only a wait that never ends reaches this bound; the child is then ended here.
  const bool ended = running.wait_for(2min) == std::future_status::ready;
  if (!ended && child > 0) kill(child, SIGKILL);
  const auto r = running.get();
  close(reading);
  ASSERT_GT(child, 0) << "the child never left its group: " << r.message();
  EXPECT_TRUE(ended) << "the wait for a child outside its group outlived the time-out";
  EXPECT_TRUE(r.timed_out);
}

// What a service would pass on: the signals it reads from a signalfd blocked, SIGPIPE ignored,
// and those whatever started it ignored (nohup, a shell's background).
TEST(Command, ChildStartsCleanInAProcessGroupOfItsOwn) {
  const int fd = open("/dev/null", O_RDONLY);  // not close-on-exec
  const int ignored[] = {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  std::vector<struct sigaction> before(std::size(ignored));
  for (std::size_t i = 0; i < std::size(ignored); ++i) sigaction(ignored[i], &ignore, &before[i]);
  sigset_t blocked;
  sigset_t mask_before;
  sigemptyset(&blocked);
  for (const int sig : {SIGTERM, SIGINT, SIGUSR1}) sigaddset(&blocked, sig);
  pthread_sigmask(SIG_BLOCK, &blocked, &mask_before);
  const auto listing = cmd::run({"sh", "-c", "ls /proc/self/fd | wc -l"});
  // The child itself, not a shell's child: a shell may unblock signals for what it starts.
  const auto status = cmd::run({"grep", "-E", "^(Pid|NSpgid|SigBlk|SigIgn):", "/proc/self/status"});
  pthread_sigmask(SIG_SETMASK, &mask_before, nullptr);
  for (std::size_t i = 0; i < std::size(ignored); ++i) sigaction(ignored[i], &before[i], nullptr);
  close(fd);
  // 0, 1, 2 and the directory ls itself opens.
  EXPECT_EQ(listing.out, "4\n");
  std::map<std::string, std::string> field;
  for (const std::string& line : taluvex::text::split(status.out, '\n')) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    field[line.substr(0, colon)] = taluvex::text::strip(line.substr(colon + 1));
  }
  EXPECT_EQ(field["NSpgid"], field["Pid"]) << status.out;
  EXPECT_EQ(field["SigBlk"], "0000000000000000") << status.out;
  // None of those ignored (glibc's posix_spawn ignores its own two internal signals in every
  // child, which a program's start-up takes over again).
  ASSERT_EQ(field["SigIgn"].size(), 16u) << status.out;
  const unsigned long long child_ignores = std::stoull(field["SigIgn"], nullptr, 16);
  for (const int sig : ignored) EXPECT_EQ(child_ignores & (1ULL << (sig - 1)), 0U) << sig;
}

TEST(Command, DescribeRedactsPasswords) {
  EXPECT_EQ(cmd::describe(
                {"nmcli", "con", "mod", "x", "pppoe.password", "s3cret", "ipv4.method", "auto"}),
            "nmcli con mod x pppoe.password *** ipv4.method auto");
  EXPECT_EQ(cmd::describe({"tool", "--password=abc", "--user", "u"}),
            "tool --password=*** --user u");
}

namespace {

std::string read_all(const std::filesystem::path& p) {
  std::string text;
  const int fd = open(p.c_str(), O_RDONLY);
  if (fd < 0) return text;
  char buf[512];
  ssize_t got = 0;
  while ((got = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(got));
  close(fd);
  return text;
}

}  // namespace

TEST(Command, DetachedCommandOwnsNothingOfOurs) {
  TempDir dir;
  const auto pid_file = dir.path() / "pid";
  const int held = open("/dev/null", O_RDONLY);  // not close-on-exec
  // The command writes its pid, then waits in the shell itself: spawn_detached has returned
  // while it still runs, and what it holds is what it was given. (An exec'd program would
  // briefly hold its loader's files while starting.)
  cmd::spawn_detached({"sh", "-c",
                       "echo $$ > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"; while :; do sleep 1; done",
                       "sh", pid_file.string()});
  close(held);
  std::string pid_text;
  for (int i = 0; i < 1000 && pid_text.empty(); ++i) {
    pid_text = read_all(pid_file);
    if (pid_text.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(pid_text.empty());
  const pid_t pid = std::stoi(pid_text);
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  std::vector<std::string> fds;
  for (const auto& entry : std::filesystem::directory_iterator(proc / "fd")) {
    fds.push_back(entry.path().filename().string() + "=" +
                  std::filesystem::read_symlink(entry.path()).string());
  }
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds, (std::vector<std::string>{"0=/dev/null", "1=/dev/null", "2=/dev/null"}));
  // Not our child, and not in our session.
  EXPECT_NE(getppid(), pid);
  const std::string stat = read_all(proc / "stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  fields >> state >> ppid >> pgrp >> session;
  EXPECT_NE(ppid, getpid());
  EXPECT_NE(session, getsid(0));
  kill(pid, SIGKILL);
}

TEST(Command, DelayedArgvKeepValuesOutOfTheScript) {
  EXPECT_EQ(cmd::delayed_command(2, {"systemctl", "reboot"}),
            (std::vector<std::string>{"sh", "-c", "sleep 2 && exec \"$@\"", "sh", "systemctl",
                                      "reboot"}));
  EXPECT_EQ(cmd::delayed_script(2, "nmcli x \"$1\"; systemctl restart dnsmasq", {"a;b"}),
            (std::vector<std::string>{"sh", "-c",
                                      "sleep 2 && nmcli x \"$1\"; systemctl restart dnsmasq",
                                      "sh", "a;b"}));
  // A value with shell syntax in it stays one word when the script runs.
  TempDir dir;
  const auto out = dir.path() / "out";
  const auto r = cmd::run(cmd::delayed_script(0, "printf '%s' \"$1\" > \"$2\"",
                                              {"x; touch /tmp/owned", out.string()}));
  EXPECT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(read_all(out), "x; touch /tmp/owned");
  EXPECT_FALSE(std::filesystem::exists("/tmp/owned"));
}
