// The admin's start-up: the environment it refuses (also as a program), the listen address,
// the start lines, the check of the listen address against the live ruleset (real nft in the
// sandbox, NetworkManager faked), the tables and the first-boot notes.
#include "admin/frame/startup.hpp"
#include "admin/start.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "built.hpp"
#include "common/config/admin_port.hpp"
#include "coin/daemon_process.hpp"
#include "common/base/command.hpp"
#include "common/base/db.hpp"
#include "common/firewall/nft.hpp"
#include "fake_nm.hpp"
#include "support.hpp"

namespace startup = taluvex::admin::startup;
namespace nft = taluvex::nft;
using taluvex::coin::testing::DaemonProcess;
using taluvex::testing::FakeCommands;
using taluvex::testing::FakeNetworkManager;
using taluvex::testing::LogCapture;
using taluvex::testing::put_config;
using taluvex::testing::run_ok;

namespace {

// Calls the admin's start-up functions with a state database, a real nft ruleset and a faked
// NetworkManager behind them, and compares what they log with texts held as constants. The fixture
// gives a test a LAN interface that exists and clears the ruleset afterwards. The self-check tests
// set the rule, the setting and the WAN address before they open a LogCapture, so that the capture
// holds the check's own output. The two environment tests need no fixture: one calls the parsers,
// the other runs the built program and reads its exit status.
const std::string WAN_READ = "-g IP4.ADDRESS device show eth0";
// Compared as a whole line, so a reworded message must be changed here too. The subnet matches the
// source in the rule that load_wan_admin_rule writes; the port and the bound address are the
// arguments of the self-check.
const std::string FIRST_MISMATCH =
    "taluvex-admin: WAN-ADMIN MISMATCH \u2014 nftables accepts 8080 from 192.168.1.0/24, but this "
    "process is bound to 10.0.10.1 only, so nothing is listening on the WAN address (connections "
    "will hang or refuse). Cause: the rule was written while WAN admin was warranted, but it "
    "isn't now. Fix: enable it (admin System page, or set wan_admin_enabled=1) and restart "
    "taluvex-admin \u2014 or regenerate nftables to drop the stale rule.";
const std::string REACHABLE =
    "taluvex-admin: WAN admin reachable \u2014 nft accepts 8080 from 192.168.1.0/24 and we are "
    "bound 0.0.0.0.";
const std::string SECOND_MISMATCH =
    "taluvex-admin: WAN-ADMIN MISMATCH \u2014 WAN admin is meant to be open (enabled) and this "
    "process is bound 0.0.0.0, but nftables has no accept rule for 8080, so the firewall will "
    "drop those connections. The ruleset is stale. Fix: regenerate it \u2014 "
    "/usr/bin/taluvex-lan-repair";
const std::string PASSWORD_NOTE =
    "owner password is not yet set \u2014 first-boot wizard at http://127.0.0.1:8080/wizard will "
    "handle initial setup.";
const std::string WIZARD_NOTE = "first-boot wizard pending \u2014 / and /login redirect to /wizard";

void load_wan_admin_rule(bool present) {
  // Flushing first makes the helper repeatable: without it a rule from an earlier case would still
  // be there when a case asks for none.
  run_ok({nft::NFT_BIN, "flush", "ruleset"});
  if (!present) return;
  // The ruleset is read from standard input. The chain names no policy, so nft lets unmatched
  // packets through and loading it cuts nothing off; the accept rule is there to be found by the
  // check.
  run_ok({nft::NFT_BIN, "-f", "-"},
         "table inet taluvex_test {\n chain input {\n  type filter hook input priority 0;\n"
         "  ip saddr 192.168.1.0/24 tcp dport 8080 accept\n }\n}\n");
}

// The lines of the start-up's own logger, in order.
std::vector<std::string> admin_lines(const LogCapture& logs) {
  std::vector<std::string> out;
  for (const std::string& line : logs.lines()) {
    // Lines with other prefixes are dropped before the comparison, so a new kind of start-up line
    // stays unnoticed by the tests until its prefix is added here.
    if (line.starts_with("taluvex-admin") || line.starts_with("templates:") ||
        line.starts_with("static:") || line.starts_with("owner password") ||
        line.starts_with("first-boot")) {
      out.push_back(line);
    }
  }
  return out;
}

class Startup : public taluvex::testing::StateDbTest {
 protected:
  // The base set-up runs first because put_config needs the state database. The loopback interface
  // exists on any Linux box, which keeps the LAN from counting as degraded unless a test names
  // another interface.
  void SetUp() override {
    StateDbTest::SetUp();
    put_config("lan_iface", "lo");  // a healthy LAN
  }
  void TearDown() override {
    // The ruleset lives in the kernel, not in the state database, so it would outlast the test and
    // mislead the next one.
    run_ok({nft::NFT_BIN, "flush", "ruleset"});
    StateDbTest::TearDown();
  }

  // The WAN's address as NetworkManager reports it (none: no address yet).
  void wan(const std::optional<std::string>& address) {
    // Earlier answers go first, so a call with no address takes back one set by a previous call in
    // the same test.
    nm_.reset();
    if (address) nm_.rule("say", WAN_READ, *address + "\n");
  }

  // Declared before nm_, which is built on it: members are constructed in the order of
  // declaration.
  FakeCommands fake_;
  FakeNetworkManager nm_{fake_};
};

}  // namespace

TEST(StartupEnvironment, TakesPortsAndLevelsItCanServeWith) {
  // Blanks around the number and a plus sign are accepted, and the range is 1 to 65535. Trailing
  // characters, a fraction, zero and a negative number give no port at all rather than a corrected
  // one.
  const struct Case {
    std::string raw;
    std::optional<int> port;
  } ports[] = {{"8080", 8080}, {" 8081 ", 8081}, {"+1", 1},       {"65535", 65535},
               {"", std::nullopt}, {"8o", std::nullopt}, {"80.0", std::nullopt},
               {"0", std::nullopt}, {"70000", std::nullopt}, {"-80", std::nullopt}};
  for (const auto& c : ports) EXPECT_EQ(taluvex::admin_port::parse(c.raw), c.port) << c.raw;
  // Case does not matter, but the name must be complete: WARN is refused where Warning passes.
  // Unlike the port, a level with a blank in front is refused.
  for (const char* level : {"debug", "INFO", "Warning", "error", "CRITICAL"}) {
    EXPECT_TRUE(startup::log_level_accepted(level)) << level;
  }
  for (const char* level : {"WARN", "loud", "", "notset", "fatal", " info"}) {
    EXPECT_FALSE(startup::log_level_accepted(level)) << level;
  }
}

TEST(StartupEnvironment, TheProgramEndsBeforeItServesOnARefusedValue) {
  // An empty port is refused, not treated as unset; an empty host, tested further down, does count
  // as unset.
  const std::vector<std::map<std::string, std::string>> refused = {
      {{"TALUVEX_ADMIN_PORT", ""}},          {{"TALUVEX_ADMIN_PORT", "8o"}},
      {{"TALUVEX_ADMIN_PORT", "70000"}},     {{"TALUVEX_LOG_LEVEL", "WARN"}},
      {{"TALUVEX_LOG_LEVEL", "loud"}},
  };
  // Each map has a single entry, so begin() is the variable that the error output must name.
  // Status 2 together with the missing "starting on" line shows that the program gave up before it
  // announced an address.
  for (const auto& env : refused) {
    DaemonProcess admin(taluvex::testing::built("taluvex_admin"), env);
    EXPECT_EQ(admin.wait_exit(), 2) << env.begin()->first << "=" << env.begin()->second;
    EXPECT_TRUE(admin.output().find("invalid " + env.begin()->first) != std::string::npos)
        << admin.output();
    EXPECT_EQ(admin.output().find("starting on"), std::string::npos);
  }
}

TEST_F(Startup, AnEmptyHostCountsAsUnset) {
  setenv("TALUVEX_ADMIN_HOST", "", 1);
  put_config("lan_subnet", "10.0.20.0/24");
  EXPECT_EQ(startup::preferred_bind_host(), "10.0.20.1");
  setenv("TALUVEX_ADMIN_HOST", "127.0.0.1", 1);
  EXPECT_EQ(startup::preferred_bind_host(), "127.0.0.1");
  // The environment belongs to the whole test process, so a value left behind would reach later
  // tests.
  unsetenv("TALUVEX_ADMIN_HOST");
}

TEST_F(Startup, TheSelfCheckNamesEachDisagreement) {
  // An empty list of lines means that the check must stay silent. The third and fourth rows differ
  // in the WAN address alone: a missing rule is a mismatch once there is an address to open.
  const struct Case {
    bool rule;
    std::string bind;
    bool enabled;
    std::optional<std::string> wan;
    std::vector<std::string> lines;
  } cases[] = {
      {true, "10.0.10.1", false, std::nullopt, {FIRST_MISMATCH}},
      {true, "0.0.0.0", true, "192.168.1.50/24", {REACHABLE}},
      {false, "0.0.0.0", true, "192.168.1.50/24", {SECOND_MISMATCH}},
      {false, "0.0.0.0", true, std::nullopt, {}},  // no WAN address yet: not meant to be open
      {false, "10.0.10.1", false, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    load_wan_admin_rule(c.rule);
    put_config("wan_admin_enabled", c.enabled ? "True" : "False");
    wan(c.wan);
    // A fresh capture for each case keeps the lines of one from being counted in the next.
    LogCapture logs;
    startup::log_wan_admin_consistency(c.bind, 8080);
    EXPECT_EQ(admin_lines(logs), c.lines) << c.rule << " " << c.bind << " " << c.enabled;
  }
}

TEST_F(Startup, TheSelfCheckIsSilentWhenTheRulesetCannotBeRead) {
  // Enabled, with a WAN address and bound to all addresses: with an empty ruleset this would log
  // SECOND_MISMATCH. Silence therefore shows that a failed read is not mistaken for a missing
  // rule.
  put_config("wan_admin_enabled", "True");
  wan("192.168.1.50/24");
  // Held as a local so that it ends with the test body: TearDown runs after that and needs the
  // real nft for its flush.
  const taluvex::testing::ScopedMount nft_fails = taluvex::testing::stand_in(nft::NFT_BIN);
  fake_.answer("nft", "", 1, "Error: cannot read");
  LogCapture logs;
  startup::log_wan_admin_consistency("0.0.0.0", 8080);
  EXPECT_TRUE(admin_lines(logs).empty());
}

TEST_F(Startup, LogsItsLinesAndNotesOnAFreshBox) {
  const taluvex::testing::TempDir dir;
  const taluvex::admin::Paths paths = taluvex::admin::paths_beside(dir.path() / "admin");
  LogCapture logs;
  EXPECT_EQ(startup::start("127.0.0.1", 8080, paths).host, "127.0.0.1");
  // The whole list is compared, so the order of the lines counts as well. The static directory has
  // not been created yet, hence exists=False.
  EXPECT_EQ(admin_lines(logs), (std::vector<std::string>{
                                   "taluvex-admin starting on 127.0.0.1:8080",
                                   "templates: " + paths.templates_dir.string(),
                                   "static:    " + paths.static_dir.string() + " (exists=False)",
                                   PASSWORD_NOTE,
                                   WIZARD_NOTE,
                               }));
  EXPECT_EQ(taluvex::testing::count_rows("audit_log"), 0);  // the table is there
  // Nothing of a sound start is a warning: here no installer is installed, so there is no
  // cut-off install to undo.
  for (const std::string& level : logs.levels()) {
    EXPECT_NE(level, "WARNING") << testing::PrintToString(logs.lines());
  }

  // The second start differs in two ways: the directory now exists and a password hash is stored.
  // The wizard note must still appear, because it depends on wizard_completed and not on the
  // password.
  std::filesystem::create_directories(paths.static_dir);
  put_config("owner_password_hash", "scrypt$AAAA$BBBB");
  logs.clear();
  startup::start("127.0.0.1", 8080, paths);
  EXPECT_TRUE(logs.contains("static:    " + paths.static_dir.string() + " (exists=True)"));
  EXPECT_FALSE(logs.contains(PASSWORD_NOTE));
  EXPECT_TRUE(logs.contains(WIZARD_NOTE));

  // The flag is read without regard to case or surrounding blanks, so " Yes " counts as completed.
  put_config("wizard_completed", " Yes ");
  logs.clear();
  startup::start("127.0.0.1", 8080, paths);
  EXPECT_FALSE(logs.contains(WIZARD_NOTE));
}

TEST_F(Startup, ListensEverywhereWhenTheWanAdminMayOpen) {
  put_config("wan_admin_enabled", "True");
  wan(std::nullopt);
  LogCapture logs;
  const startup::BindChoice widened = startup::choose_bind_address("127.0.0.1");
  EXPECT_EQ(widened.host, "0.0.0.0");
  EXPECT_FALSE(widened.own_missing);  // there: nothing to move to later
  EXPECT_TRUE(logs.contains(
      "taluvex-admin: WAN admin may open (degraded or enabled) \u2014 binding 0.0.0.0. No WAN "
      "address yet; nft opens it once there is one."));

  wan("192.168.1.50/24");
  logs.clear();
  EXPECT_EQ(startup::choose_bind_address("127.0.0.1").host, "0.0.0.0");
  EXPECT_TRUE(logs.contains(
      "taluvex-admin: WAN admin may open (degraded or enabled) \u2014 binding 0.0.0.0. Reachable "
      "now at http://192.168.1.50:8080 (nft limits to 192.168.1.0/24)."));

  logs.clear();  // already everywhere: nothing to widen
  EXPECT_EQ(startup::choose_bind_address("0.0.0.0").host, "0.0.0.0");
  EXPECT_FALSE(logs.contains("WAN admin may open"));
}

// Listening on all addresses because they were asked for leaves no address of its own to move
// to later, whether or not the WAN admin may open: the admin would look for one at every wake.
TEST_F(Startup, AllAddressesAskedForLeaveNothingToMoveTo) {
  wan(std::nullopt);
  for (const char* enabled : {"False", "True"}) {
    put_config("wan_admin_enabled", enabled);
    for (const char* asked : {"0.0.0.0", "127.0.0.1"}) {
      const startup::BindChoice choice = startup::choose_bind_address(asked);
      EXPECT_FALSE(choice.own_missing) << asked << ", WAN admin enabled " << enabled;
    }
  }
}

TEST_F(Startup, ADegradedLanIsNamedAndListensEverywhere) {
  // Replaces the loopback interface from SetUp with one that is missing. This test does not enable
  // the WAN admin, so the wide bind comes from the degraded LAN.
  put_config("lan_iface", "eth9");
  LogCapture logs;
  EXPECT_EQ(startup::choose_bind_address("127.0.0.1").host, "0.0.0.0");
  EXPECT_TRUE(logs.contains(
      "taluvex-admin: DEGRADED LAN \u2014 configured interface eth9 is missing; serving on "
      "eth0.10 (reason=trunk_missing). lan_iface is unchanged and will auto-restore when eth9 "
      "returns."))
      << testing::PrintToString(logs.lines());
}
