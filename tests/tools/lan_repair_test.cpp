// The LAN repair tool as a program and the NetworkManager dispatcher hook that starts it, in
// the sandbox: real veths, the real nft, the fake nmcli, systemctl and systemd-run.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "built.hpp"
#include "common/base/log.hpp"
#include "common/netconf/lan_repair.hpp"
#include "lan_box.hpp"
#include "support.hpp"

// POSIX leaves this declaration to the program; spawn() hands it on so that the child gets the
// test's own environment.
extern char** environ;

namespace fs = std::filesystem;
namespace nm = taluvex::nm;
using taluvex::testing::FakeCommands;
using taluvex::testing::FakeNetworkManager;
using taluvex::testing::remove_link;
using Calls = std::vector<std::vector<std::string>>;

namespace {

const std::string TOOL = taluvex::testing::built("taluvex-lan-repair");
const std::string HOOK = taluvex::testing::in_source("deploy/50-taluvex-lan").string();

// Compared whole with the recorded calls, so both the order and the number of restarts count: a
// second repair would double the list and fail.
const Calls RESTARTS = {{"systemctl", "restart", "dnsmasq"},
                        {"systemctl", "restart", "taluvex-portal"},
                        {"systemctl", "restart", "taluvex-admin"}};

// Returns without waiting, so that two runs can overlap; each pid then goes to exit_status() once,
// which reaps it. argv[0] has to be a path, as posix_spawn does not search PATH.
pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ), 0) << argv[0];
  return pid;
}

// A child ended by a signal gives -1, so a crash cannot pass for exit status 0.
int exit_status(pid_t pid) {
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class LanRepairTool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(taluvex::log::setup());
    taluvex::testing::healthy_board(nm_);
    taluvex::testing::deploy_lan_files(nm_);
  }
  // nm_ is built on fake_, so fake_ is declared first and destroyed last.
  FakeCommands fake_;
  FakeNetworkManager nm_{fake_};
};

}  // namespace

// The deployed files fit the healthy board, so a plain run calls nothing, while --force restarts
// all three services regardless.
TEST_F(LanRepairTool, RunsOnceAndExitsZero) {
  EXPECT_EQ(exit_status(spawn({TOOL})), 0);
  EXPECT_EQ(fake_.calls(), Calls{});

  EXPECT_EQ(exit_status(spawn({TOOL, "--force"})), 0);
  EXPECT_EQ(fake_.calls("systemctl"), RESTARTS);

  // Drops the restarts of the --force run, which would otherwise show up in the empty comparison
  // below.
  nm_.forget_calls();
  EXPECT_NE(exit_status(spawn({TOOL, "--bogus"})), 0);
  EXPECT_EQ(fake_.calls(), Calls{});
}

// With eth1 gone, both runs would fall back to eth0.10. One set of restarts shows that the later
// run found the files already rewritten.
TEST_F(LanRepairTool, RunsStartedTogetherRegenerateOnce) {
  remove_link("eth1");
  // Between its fallback and its rewrite of the dnsmasq file a run reads the WAN twice (the
  // drift check, the ruleset's gate): slowed down, so that an unserialised second run would
  // read the old file.
  nm_.rule("run", "-g IP4.ADDRESS device show eth0", "sleep 1");
  const pid_t first = spawn({TOOL});
  const pid_t second = spawn({TOOL});
  EXPECT_EQ(exit_status(first), 0);
  EXPECT_EQ(exit_status(second), 0);
  EXPECT_EQ(fake_.calls("systemctl"), RESTARTS);
  EXPECT_EQ(taluvex::lan_repair::deployed_primary_iface(), "eth0.10");
}

TEST_F(LanRepairTool, HookStartsTheToolDetachedOnUpAndDownOnly) {
  ASSERT_EQ(fs::status(HOOK).permissions(), fs::perms(0755));
  const std::vector<std::string> started = {"systemd-run", "--no-block", "--quiet", "--collect",
                                            "/usr/bin/taluvex-lan-repair"};
  // The action has to match exactly, so "up; touch ..." starts nothing. The interface name does
  // not decide: odd names still start the tool, but their text must never be run by a shell.
  const struct Case {
    std::string iface;
    std::string action;
    bool starts;
  } cases[] = {
      {"eth1", "down", true},
      {"eth1", "up", true},
      {"eth1", "dhcp4-change", false},
      {"eth1", "pre-up", false},
      {"eth1", "up; touch /run/taluvex/x", false},
      {"$(touch /run/taluvex/x);eth1", "up", true},
      {"`touch /run/taluvex/x`", "down", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.iface + " " + c.action);
    nm_.forget_calls();
    EXPECT_EQ(exit_status(spawn({HOOK, c.iface, c.action})), 0);
    EXPECT_EQ(fake_.calls(), c.starts ? Calls{started} : Calls{});
    // This file would appear only if the hook had expanded or evaluated one of its arguments.
    EXPECT_FALSE(fs::exists("/run/taluvex/x"));
  }
}
