// The supervisor's daemon handling in-process, with short limits: a launch that hangs or
// cannot run, the pidfile's contents, and a daemon left behind by an earlier run.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/base/log.hpp"
#include "common/subscribers/subscriber_accounts.hpp"
#include "common/subscribers/subscriber_link.hpp"
#include "pppoe/supervisor.hpp"
#include "pppoe_support.hpp"

namespace pppoe = taluvex::pppoe;
namespace sl = taluvex::subscriber_link;
namespace fs = std::filesystem;
using namespace taluvex::pppoe::testing;
using taluvex::testing::FakeCommands;
using taluvex::testing::LogCapture;
using taluvex::testing::write_file;

namespace {

class Daemon : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(taluvex::log::setup());
    // Removed and made anew, so that this test finds no session file of an earlier one.
    fs::remove_all(sl::SESSION_DIR);
    fs::create_directories(sl::SESSION_DIR);
  }
  FakeCommands fake;
  LogCapture logs;
};

}  // namespace

TEST_F(Daemon, LaunchThatHangsOrCannotRun) {
  // The fake outlasts the 1s limit, so the launch ends by its timeout, which the log gives in
  // milliseconds: 1s reads as 1000 ms.
  fake.sleep("pppoe-server", 20);
  EXPECT_FALSE(pppoe::launch({"pppoe-server", "-X", sl::PIDFILE}, 1s));
  EXPECT_TRUE(logs.contains("failed to launch pppoe-server: timed out after 1000 ms"));

  // Nothing can be run at this path; the log still names its last part, pppoe-server, and gives
  // the whole path after the reason.
  EXPECT_FALSE(pppoe::launch({"/nonexistent/pppoe-server"}));
  EXPECT_TRUE(
      logs.contains("failed to launch pppoe-server: command not found: "
                    "/nonexistent/pppoe-server"));
}

TEST_F(Daemon, PidfileNamesALiveServerOrNothing) {
  NamedProcess server("pppoe-server");
  NamedProcess other("sleep");
  // A pid counts when it is the first word and belongs to a live process called pppoe-server. With
  // server at 4321, "4321 and more words" gives 4321, while "garbage 12" and the pid of the
  // running sleep give 0.
  const struct {
    std::string content;
    std::int64_t pid;
  } cases[] = {
      {std::to_string(server.pid()) + " and more words\n", server.pid()},
      {" " + std::to_string(server.pid()), server.pid()},
      {"", 0},
      {"0\n", 0},
      {"-5\n", 0},
      {"1\n", 0},
      {"garbage 12\n", 0},
      {std::to_string(other.pid()) + "\n", 0},
  };
  for (const auto& c : cases) {
    write_file(sl::PIDFILE, c.content);
    EXPECT_EQ(pppoe::await_pidfile(3, 10ms), c.pid) << c.content;
  }
  fs::remove(sl::PIDFILE);
  EXPECT_EQ(pppoe::await_pidfile(3, 10ms), 0);
}

TEST_F(Daemon, LeftoverServerIsStoppedBeforeANewLaunch) {
  // A live pid under another name stands for one reused since the file was written: the file goes,
  // the process stays. Its check for no "leftover" line must run before the second half logs one.
  NamedProcess other("sleep");
  write_file(sl::PIDFILE, std::to_string(other.pid()) + "\n");
  pppoe::clear_pidfile();
  EXPECT_FALSE(fs::exists(sl::PIDFILE));
  EXPECT_TRUE(other.running());
  EXPECT_FALSE(logs.contains("leftover"));

  NamedProcess leftover("pppoe-server");
  write_file(sl::PIDFILE, std::to_string(leftover.pid()) + "\n");
  pppoe::clear_pidfile();
  EXPECT_TRUE(
      logs.contains("stopping leftover pppoe-server daemon pid=" + std::to_string(leftover.pid())));
  EXPECT_TRUE(leftover.ends_within(10s));
  EXPECT_FALSE(fs::exists(sl::PIDFILE));
}

// An account that expires between reloads: the periodic pass ends its session and takes it
// out of the secrets, so that its router cannot dial straight back in; the others stay.
TEST_F(Daemon, PeriodicPassTakesAnExpiredAccountOutOfTheSecrets) {
  // This clears /run/taluvex-pppoe after SetUp has run, so the session folder is created again
  // before the session files are written.
  fresh_state(true);
  namespace sa = taluvex::subscriber_accounts;
  sa::create_account(std::string("alice"), std::string("alice-Secret-1"));
  sa::create_account(std::string("bob"), std::string("bob-Secret-2"));
  ASSERT_TRUE(sa::write_secrets().first);
  NamedProcess alice_pppd("pppd");
  NamedProcess bob_pppd("pppd");
  fs::create_directories(sl::SESSION_DIR);
  // The start time goes in beside the pid, because a session file that records none ends nothing.
  sl::write_session("ppp0", "alice", alice_pppd.pid(), sl::process_start(alice_pppd.pid()));
  sl::write_session("ppp1", "bob", bob_pppd.pid(), sl::process_start(bob_pppd.pid()));
  // Only the table changes here, so the secrets still list bob until the periodic pass writes them
  // again.
  taluvex::testing::exec_sql(
      "UPDATE subscriber_accounts SET expires_at = 1000 WHERE username = 'bob'");

  pppoe::periodic_pass();
  EXPECT_TRUE(bob_pppd.ends_within(30s));
  EXPECT_TRUE(alice_pppd.running());
  const std::string secrets = taluvex::testing::read_file(sa::SECRETS_PATH);
  EXPECT_EQ(secrets.find("\"bob\""), std::string::npos) << secrets;
  EXPECT_NE(secrets.find("\"alice\""), std::string::npos) << secrets;
}
