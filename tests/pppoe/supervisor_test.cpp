// taluvex_pppoe as a program in the sandbox, with the fake nmcli and pppoe-server: the reload
// and its reap, session files that must not be signalled (also stale ones), an unreadable
// database, the daemon's death, stops, the disabled state and the launch failures.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/base/db.hpp"
#include "common/base/text.hpp"
#include "common/subscribers/subscriber_accounts.hpp"
#include "common/subscribers/subscriber_link.hpp"
#include "pppoe_support.hpp"

namespace sa = taluvex::subscriber_accounts;
namespace sl = taluvex::subscriber_link;
namespace fs = std::filesystem;
using namespace taluvex::pppoe::testing;
using taluvex::coin::testing::eventually;
using taluvex::testing::FakeCommands;
using taluvex::testing::read_file;
using taluvex::testing::write_file;

namespace {

const std::string ALICE_PW = "alice-Secret-1";
const std::string BOB_PW = "bob-Secret-2";

// As the link hook records it: with the start of the process that holds the pid, when any.
void write_session(const std::string& iface, const std::string& user, std::int64_t pid) {
  const std::optional<std::int64_t> started = sl::process_start(pid);
  write_file(fs::path(sl::SESSION_DIR) / iface,
             user + " " + std::to_string(pid) +
                 (started ? " " + std::to_string(*started) : std::string()) + "\n");
}

// A field of /proc/<pid>/status ("State", "ShdPnd"): "" when the process is gone.
std::string proc_status_field(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":")) {
      return std::string(taluvex::text::strip(line.substr(field.size() + 1)));
    }
  }
  return "";
}

// Whether the process holds sig sent to it and not yet taken (it blocks the signals it waits
// for, so a sent one shows here until its wait has read it).
bool signal_pending(pid_t pid, int sig) {
  const std::string mask = proc_status_field(pid, "ShdPnd");
  return !mask.empty() && ((std::stoull(mask, nullptr, 16) >> (sig - 1)) & 1U) != 0;
}

void expect_no_password(const DaemonProcess& supervisor) {
  const std::string output = supervisor.output();
  EXPECT_EQ(output.find(ALICE_PW), std::string::npos) << output;
  EXPECT_EQ(output.find(BOB_PW), std::string::npos) << output;
}

class Supervisor : public ::testing::Test {
 protected:
  void SetUp() override {
    fresh_state(true);
    sa::create_account(std::string("alice"), ALICE_PW);
    sa::create_account(std::string("bob"), BOB_PW);
  }
  FakeCommands fake;
};

}  // namespace

TEST_F(Supervisor, ReloadRewritesTheSecretsAndEndsOnlyUnauthorizedSessions) {
  FakeServer server(fake);
  auto supervisor = start_supervising();
  EXPECT_EQ(supervisor->find("INFO taluvex-pppoe starting"), 0);
  const std::vector<std::vector<std::string>> launched{
      {"pppoe-server", "-I", "eth0.100", "-L", "10.0.100.1", "-R", "10.0.100.10", "-N", "30", "-m",
       "1440", "-O", "/etc/ppp/taluvex-pppoe-options", "-X", sl::PIDFILE}};
  EXPECT_EQ(fake.calls("pppoe-server"), launched);
  EXPECT_GE(supervisor->find("pppoe-server daemon pid=" + std::to_string(server.pid())), 0);
  EXPECT_NE(read_file(sa::SECRETS_PATH).find("\"bob\"\t*\t\"" + BOB_PW + "\"\t*\n"),
            std::string::npos);

  NamedProcess alice_pppd("pppd");
  NamedProcess bob_pppd("pppd");
  write_session("ppp0", "alice", alice_pppd.pid());
  write_session("ppp1", "bob", bob_pppd.pid());
  sa::set_status(std::int64_t{2}, std::string("suspended"));
  supervisor->signal(SIGHUP);

  EXPECT_TRUE(
      supervisor->wait_for("reaping PPPoE session ppp1 (user=bob no longer authorized) pid=" +
                           std::to_string(bob_pppd.pid())));
  EXPECT_TRUE(bob_pppd.ends_within(30s));
  EXPECT_TRUE(alice_pppd.running());
  EXPECT_GE(supervisor->find("INFO reload: chap-secrets rewritten"), 0);
  const std::string secrets = read_file(sa::SECRETS_PATH);
  EXPECT_EQ(secrets.find("\"bob\""), std::string::npos) << secrets;
  EXPECT_NE(secrets.find("\"alice\"\t*\t\"" + ALICE_PW + "\"\t*\n"), std::string::npos);
  EXPECT_EQ(supervisor->find("reaping PPPoE session ppp0"), -1);

  supervisor->signal(SIGTERM);
  EXPECT_EQ(supervisor->wait_exit(), 0);
  EXPECT_GE(
      supervisor->find("INFO stopping pppoe-server daemon pid=" + std::to_string(server.pid())), 0);
  EXPECT_GE(supervisor->find("INFO taluvex-pppoe stopped (rc=0)"), 0);
  EXPECT_TRUE(eventually([&] { return !server.running(); }))
      << "the pppoe-server daemon outlived the supervisor's stop";
  expect_no_password(*supervisor);
}

TEST_F(Supervisor, SignalsOnlyAPppdItCanName) {
  FakeServer server(fake);
  auto supervisor = start_supervising();
  NamedProcess bystander("sleep");
  NamedProcess gone("pppd");
  const pid_t gone_pid = gone.pid();
  kill(gone_pid, SIGKILL);
  ASSERT_TRUE(gone.ends_within(10s));
  write_session("ppp0", "carol", 0);
  write_session("ppp1", "carol", 1);
  write_session("ppp2", "carol", bystander.pid());
  write_session("ppp3", "carol", -1);
  write_session("ppp4", "carol", gone_pid);
  supervisor->signal(SIGHUP);

  // The sessions come in the folder's order: each line is waited for.
  const std::string other = "reap: kill pid=" + std::to_string(bystander.pid()) + " failed: ";
  for (const std::string& line :
       {std::string("WARNING reap: kill pid=0 failed: pid 0 names no single process"),
        std::string("WARNING reap: kill pid=1 failed: pid 1 names no single process"),
        std::string("WARNING reap: kill pid=-1 failed: pid -1 names no single process"),
        other + "process " + std::to_string(bystander.pid()) + " is 'sleep', not pppd",
        std::string("reaping PPPoE session ppp4 (user=carol no longer authorized)")}) {
    EXPECT_TRUE(supervisor->wait_for(line)) << line << "\n" << supervisor->output();
  }
  EXPECT_TRUE(bystander.running());
  EXPECT_TRUE(supervisor->running());
  supervisor->signal(SIGTERM);
  EXPECT_EQ(supervisor->wait_exit(), 0);
  // Ended, it has said all it had to of that pass.
  EXPECT_EQ(supervisor->find("reap: kill pid=" + std::to_string(gone_pid)), -1);
}

// Every pppd is called pppd: a session file left behind by a session that ended unseen names
// a pid that another subscriber's pppd may hold by now. Only the pppd that started when the
// file says is ended; a file that records no start ends nothing.
TEST_F(Supervisor, AStaleSessionFileDoesNotEndAnotherSubscriber) {
  FakeServer server(fake);
  auto supervisor = start_supervising();
  NamedProcess bob_pppd("pppd");
  NamedProcess dave_pppd("pppd");
  const std::optional<std::int64_t> bob_started = sl::process_start(bob_pppd.pid());
  ASSERT_TRUE(bob_started);
  write_session("ppp1", "bob", bob_pppd.pid());
  // alice's session ended while nothing removed its file, and bob's pppd took its pid over.
  write_file(fs::path(sl::SESSION_DIR) / "ppp0", "alice " + std::to_string(bob_pppd.pid()) + " " +
                                                     std::to_string(*bob_started - 1) + "\n");
  write_file(fs::path(sl::SESSION_DIR) / "ppp2", "carol " + std::to_string(dave_pppd.pid()) + "\n");
  sa::set_status(std::int64_t{1}, std::string("suspended"));
  supervisor->signal(SIGHUP);

  const std::string bob_pid = std::to_string(bob_pppd.pid());
  ASSERT_TRUE(supervisor->wait_for("reap: kill pid=" + bob_pid + " failed: "));
  ASSERT_TRUE(supervisor->wait_for("reap: kill pid=" + std::to_string(dave_pppd.pid()) +
                                   " failed: its session file records no start time"));
  EXPECT_GE(supervisor->find("WARNING reap: kill pid=" + bob_pid + " failed: process " + bob_pid +
                             " started at " + std::to_string(*bob_started) + ", not at " +
                             std::to_string(*bob_started - 1) +
                             " as its session file says: another pppd holds the pid now"),
            0);
  EXPECT_TRUE(bob_pppd.running()) << "bob's session was ended for alice's";
  EXPECT_TRUE(dave_pppd.running());
  EXPECT_EQ(supervisor->find("reaping PPPoE session ppp1"), -1);
  supervisor->signal(SIGTERM);
  EXPECT_EQ(supervisor->wait_exit(), 0);
}

TEST_F(Supervisor, UnreadableDatabaseEndsNothing) {
  FakeServer server(fake);
  auto supervisor = start_supervising();
  NamedProcess alice_pppd("pppd");
  write_session("ppp0", "alice", alice_pppd.pid());
  const std::string before = read_file(sa::SECRETS_PATH);

  const std::string db = taluvex::db::DB_PATH;
  fs::rename(db, db + ".away");
  supervisor->signal(SIGHUP);
  EXPECT_TRUE(supervisor->wait_for("WARNING reap: authorizable_accounts failed: "));
  fs::rename(db + ".away", db);
  EXPECT_GE(supervisor->find("WARNING reload: chap-secrets rewrite failed: "), 0);
  EXPECT_EQ(supervisor->find("reaping"), -1);
  EXPECT_TRUE(alice_pppd.running());
  EXPECT_EQ(read_file(sa::SECRETS_PATH), before);
  int warnings = 0;
  for (const auto& line : supervisor->lines()) warnings += line.starts_with("WARNING reap:");
  EXPECT_EQ(warnings, 1);
  supervisor->signal(SIGTERM);
  EXPECT_EQ(supervisor->wait_exit(), 0);
}

TEST_F(Supervisor, ExitsForRestartWhenTheDaemonDies) {
  FakeServer server(fake);
  auto supervisor = start_supervising();
  const std::int64_t pid = server.pid();
  kill(static_cast<pid_t>(pid), SIGKILL);
  EXPECT_EQ(supervisor->wait_exit(), 1);
  EXPECT_GE(supervisor->find("ERROR pppoe-server daemon (pid " + std::to_string(pid) +
                             ") gone \u2014 exiting for restart"),
            0);
  EXPECT_GE(supervisor->find("INFO taluvex-pppoe stopped (rc=1)"), 0);
  EXPECT_EQ(supervisor->find("stopping pppoe-server daemon"), -1);
}

TEST_F(Supervisor, StopDuringTheLaunchStopsTheNewDaemon) {
  FakeServer server(fake);
  // The launch runs until the stop has been asked for.
  fake.hold("pppoe-server");
  DaemonProcess supervisor(PPPOE_BIN);
  ASSERT_TRUE(supervisor.wait_for("launching: "));
  ASSERT_TRUE(eventually([&] { return !fake.calls("pppoe-server").empty(); }))
      << "pppoe-server was never run";
  supervisor.signal(SIGTERM);
  fake.release("pppoe-server");
  EXPECT_EQ(supervisor.wait_exit(), 0);
  EXPECT_GE(supervisor.find("pppoe-server daemon pid="), 0);
  EXPECT_GE(supervisor.find("INFO stopping pppoe-server daemon pid="), 0);
  EXPECT_GE(supervisor.find("INFO taluvex-pppoe stopped (rc=0)"), 0);
}

TEST_F(Supervisor, DisabledIdlesUntilStopped) {
  taluvex::testing::put_config("pppoe_enabled", "False");
  DaemonProcess supervisor(PPPOE_BIN);
  const std::string idling =
      "WARNING PPPoE disabled (pppoe_enabled=false) \u2014 idling; enable it on the admin PPPoE "
      "page";
  ASSERT_TRUE(supervisor.wait_for(idling));
  // A reload request is taken, and the supervisor goes back to its wait: asleep again, not
  // ending, once the signal is no longer pending.
  supervisor.signal(SIGHUP);
  EXPECT_TRUE(eventually([&] {
    return !signal_pending(supervisor.pid(), SIGHUP) &&
           (proc_status_field(supervisor.pid(), "State").starts_with("S") || !supervisor.running());
  })) << "the idle supervisor never took SIGHUP";
  EXPECT_TRUE(supervisor.running()) << "SIGHUP ended the idle supervisor";
  supervisor.signal(SIGTERM);
  EXPECT_EQ(supervisor.wait_exit(), 0);
  EXPECT_EQ(supervisor.lines(), (std::vector<std::string>{"INFO taluvex-pppoe starting", idling}));
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_FALSE(fs::exists(sl::SESSION_DIR));
}

TEST_F(Supervisor, UnreadableDatabaseAtStartIsNoReasonToIdle) {
  // The database is gone: the start creates an empty one, which holds no settings.
  const std::string db = taluvex::db::DB_PATH;
  fs::rename(db, db + ".away");
  DaemonProcess supervisor(PPPOE_BIN);
  EXPECT_EQ(supervisor.wait_exit(), 1);
  EXPECT_EQ(supervisor.lines().back(),
            "ERROR cannot read pppoe_enabled from the state database \u2014 exiting for restart");
  EXPECT_EQ(supervisor.find("idling"), -1);
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(Supervisor, LaunchFailuresEndTheProgram) {
  const struct {
    const char* what;
    std::string out;
    std::string err;
    std::string line;
  } cases[] = {
      {"standard error", "ignored\n", "  eth0.100: no such device \n",
       "ERROR pppoe-server launch failed rc=2: eth0.100: no such device"},
      {"standard output only", "\tusage: pppoe-server ...\n", "",
       "ERROR pppoe-server launch failed rc=2: usage: pppoe-server ..."},
      {"both empty", "", "", "ERROR pppoe-server launch failed rc=2: "},
  };
  for (const auto& c : cases) {
    fake.answer("pppoe-server", c.out, 2, c.err);
    DaemonProcess supervisor(PPPOE_BIN);
    EXPECT_EQ(supervisor.wait_exit(), 1) << c.what;
    const auto lines = supervisor.lines();
    ASSERT_FALSE(lines.empty()) << c.what;
    EXPECT_EQ(lines.back(), c.line) << c.what;
    expect_no_password(supervisor);
  }

  FakeServer server(fake, "");
  DaemonProcess supervisor(PPPOE_BIN);
  EXPECT_EQ(supervisor.wait_exit(), 1);
  EXPECT_EQ(supervisor.lines().back(),
            "ERROR pppoe-server pidfile /run/taluvex-pppoe/pppoe-server.pid missing/dead after "
            "launch");
  EXPECT_TRUE(server.running()) << "nothing is signalled when the pid was never read";
}
