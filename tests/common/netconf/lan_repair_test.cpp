// LAN repair end to end in the sandbox: real veths for /sys/class/net, the real nft checking
// and loading the ruleset into the namespace, the dnsmasq file on its real path, a real
// settings database; NetworkManager and systemctl are the recording fakes.
#include "common/netconf/lan_repair.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/base/command.hpp"
#include "common/base/log.hpp"
#include "common/config/settings_store.hpp"
#include "common/firewall/nft.hpp"
#include "common/lan/dnsmasq_render.hpp"
#include "common/netconf/nft_ruleset.hpp"
#include "lan_box.hpp"
#include "support.hpp"

namespace lr = taluvex::lan_repair;
namespace nm = taluvex::nm;
namespace nft = taluvex::nft;
namespace fs = std::filesystem;
namespace ss = taluvex::settings_store;
using taluvex::testing::add_link;
using taluvex::testing::FakeCommands;
using taluvex::testing::FakeNetworkManager;
using taluvex::testing::LogCapture;
using taluvex::testing::read_file;
using taluvex::testing::remove_link;
using taluvex::testing::ScopedMount;
using taluvex::testing::write_file;
using Calls = std::vector<std::vector<std::string>>;

namespace {

const nm::LanState HEALTHY{"eth1", "eth1", false, "", false};
// The LAN is still meant to run on eth1 but now runs on eth0.10, which the repair log prints as
// intent=eth1, degraded=True.
const nm::LanState FALLEN_BACK{"eth1", "eth0.10", true, "iface_missing", true};
// Argument text of the nmcli query that wan() scripts a reply for. The two must agree, or the
// scripted address is not given.
const std::string WAN_READ = "-g IP4.ADDRESS device show eth0";
const std::string PORTAL_RESTARTED =
    "lan-repair: portal restarted (rebinds and rebuilds tc on the LAN)";
const std::string ADMIN_RESTARTED = "lan-repair: admin restarted (re-picks its bind address)";
// Compared as a whole list, so the order counts too: dnsmasq first, then the portal, then the
// admin.
const Calls RESTARTS = {{"systemctl", "restart", "dnsmasq"},
                        {"systemctl", "restart", "taluvex-portal"},
                        {"systemctl", "restart", "taluvex-admin"}};

// Keeps only the repair's own lines, in the order logged, so lines under another prefix such as
// "lan-resolve: " do not shift the positions the tests index.
std::vector<std::string> repair_lines(const LogCapture& logs) {
  std::vector<std::string> out;
  for (const std::string& line : logs.lines()) {
    if (line.starts_with("lan-repair: ")) out.push_back(line);
  }
  return out;
}

// Asks the kernel rather than the file on disk, so a test can tell a ruleset that was loaded from
// one that was merely written.
std::string live_ruleset() { return taluvex::command::run({nft::NFT_BIN, "list", "ruleset"}).out; }

class LanRepair : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(taluvex::log::setup());
    // The board comes first, and the files are then deployed for it. They name eth1, which is why
    // a plain reconcile() straight after SetUp finds nothing to repair.
    taluvex::testing::healthy_board(nm_);
    taluvex::testing::deploy_lan_files(nm_);
  }

  // The WAN's address as NetworkManager reports it (none: no address yet).
  void wan(const std::optional<std::string>& address) {
    // Resetting first keeps an address scripted earlier from answering. The fallback behaviour is
    // then scripted again below, as a test may still need it.
    nm_.reset();
    if (address) nm_.rule("say", WAN_READ, *address + "\n");
    taluvex::testing::fallback_up_makes_eth0_10(nm_);
  }

  // Must stay declared before nm_, whose initializer takes it: members are constructed in
  // declaration order.
  FakeCommands fake_;
  FakeNetworkManager nm_{fake_};
};

}  // namespace

TEST_F(LanRepair, NothingMovedNothingDone) {
  LogCapture logs;
  EXPECT_EQ(lr::reconcile(), (lr::Result{HEALTHY, false, std::nullopt}));
  EXPECT_EQ(fake_.calls(), Calls{});
  // Checks all lines, not just repair_lines(), so an idle run has to be silent under every prefix.
  EXPECT_EQ(logs.lines(), std::vector<std::string>{});
}

TEST_F(LanRepair, AdapterGoneMovesTheLanOntoTheFallback) {
  remove_link("eth1");
  LogCapture logs;
  EXPECT_EQ(lr::reconcile(), (lr::Result{FALLEN_BACK, true, std::nullopt}));

  const Calls nmcli = nm_.calls();
  // Stops the test here if there are too few calls, since the checks below index up to nmcli[2].
  ASSERT_GE(nmcli.size(), 3u);
  EXPECT_EQ(nmcli[0], (std::vector<std::string>{"connection", "delete", "taluvex-lan-fallback"}));
  EXPECT_EQ(nmcli[2], (std::vector<std::string>{"connection", "up", "taluvex-lan-fallback"}));
  // The move has to reach three places: the nftables file, the ruleset in the kernel and the
  // dnsmasq file. The kernel must also have no rule left that names eth1.
  EXPECT_NE(read_file(taluvex::nft_ruleset::MANAGED_PATH).find("\"eth0.10\""), std::string::npos);
  EXPECT_NE(live_ruleset().find("\"eth0.10\""), std::string::npos);
  EXPECT_EQ(live_ruleset().find("\"eth1\""), std::string::npos);
  EXPECT_EQ(lr::deployed_primary_iface(), "eth0.10");
  EXPECT_EQ(fake_.calls("systemctl"), RESTARTS);
  EXPECT_EQ(repair_lines(logs),
            (std::vector<std::string>{"lan-repair: primary LAN moved eth1 -> eth0.10 (intent=eth1, "
                                      "degraded=True) — re-rendering nftables + dnsmasq",
                                      PORTAL_RESTARTED, ADMIN_RESTARTED}));

  // Clears the first run's calls, so that the empty systemctl list below speaks for the second run
  // alone. That run is still degraded, but the deployed interface already matches, so nothing is
  // changed or restarted.
  nm_.forget_calls();
  logs.clear();
  EXPECT_EQ(lr::reconcile(), (lr::Result{FALLEN_BACK, false, std::nullopt}));
  EXPECT_EQ(fake_.calls("systemctl"), Calls{});
  EXPECT_EQ(repair_lines(logs), std::vector<std::string>{});

  // The adapter is back: the fallback goes and everything returns to eth1.
  add_link("eth1");
  nm_.forget_calls();
  EXPECT_EQ(lr::reconcile(), (lr::Result{HEALTHY, true, std::nullopt}));
  EXPECT_EQ(lr::deployed_primary_iface(), "eth1");
  EXPECT_EQ(fake_.calls("systemctl"), RESTARTS);
}

TEST_F(LanRepair, DeployedInterfaceIsTheFirstInterfaceLine) {
  // A commented line is skipped and blanks around the key and value are trimmed, so the second
  // case gives eth1, and the later eth0.11 loses. In the third case the empty first value settles
  // the answer as none; the eth1 line after it is not used.
  const struct Case {
    std::optional<std::string> file;  // none: no file
    std::optional<std::string> deployed;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"# interface=eth9\n  interface= eth1 \ninterface=eth0.11\n", "eth1"},
      {"interface=\ninterface=eth1\n", std::nullopt},
      {"bind-interfaces\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.value_or("(no file)"));
    // The reconcile() of an earlier case writes this file again, so each case has to start by
    // removing it.
    fs::remove(taluvex::dnsmasq_render::MANAGED_PATH);
    if (c.file) write_file(taluvex::dnsmasq_render::MANAGED_PATH, *c.file);
    EXPECT_EQ(lr::deployed_primary_iface(), c.deployed);
    // A file that already names eth1 matches the board and needs no repair. The rest covers an
    // unknown interface, which counts as a move even though the LAN itself is healthy.
    if (c.deployed) continue;
    LogCapture logs;
    EXPECT_EQ(lr::reconcile(), (lr::Result{HEALTHY, true, std::nullopt}));
    EXPECT_EQ(repair_lines(logs).front(),
              "lan-repair: primary LAN moved <unknown> -> eth1 (intent=eth1, degraded=False) — "
              "re-rendering nftables + dnsmasq");
    EXPECT_EQ(lr::deployed_primary_iface(), "eth1");
  }
}

TEST_F(LanRepair, WanAdminDriftIsAWantedRuleMissingOrMoved) {
  const struct Case {
    std::string name;
    std::optional<std::string> wan_when_loaded;  // none: the gate was closed then
    std::string wan_now;
    bool enabled_now;
    lr::Drift drift;
  } cases[] = {
      {"wanted, no rule",
       std::nullopt,
       "192.168.1.50/24",
       true,
       {true, "WAN admin is wanted (enabled) but the ruleset has no accept rule"}},
      {"subnet moved",
       "192.168.0.50/24",
       "192.168.1.50/24",
       true,
       {true, "WAN subnet changed 192.168.0.0/24 -> 192.168.1.0/24"}},
      {"rule as wanted", "192.168.1.50/24", "192.168.1.50/24", true, {}},
      {"gate closed, rule lingering", "192.168.1.50/24", "192.168.1.50/24", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two phases: the switch and address are set as they were when the ruleset was loaded, and the
    // files deployed. Then both change without another deploy, leaving the live rule behind the
    // settings.
    ss::set_value("wan_admin_enabled", c.wan_when_loaded.has_value());
    wan(c.wan_when_loaded);
    taluvex::testing::deploy_lan_files(nm_);
    ss::set_value("wan_admin_enabled", c.enabled_now);
    wan(c.wan_now);
    EXPECT_EQ(lr::wan_admin_drift(), c.drift);
  }
}

TEST_F(LanRepair, UnreadableLiveRulesetIsNoDrift) {
  ss::set_value("wan_admin_enabled", true);
  wan("192.168.1.50/24");
  // An empty tmpfs over its directory hides the nft binary. The gate is wanted and SetUp loaded no
  // rule for it, so a readable ruleset would report drift here; a failed read must not be taken
  // for a missing rule.
  const ScopedMount hide_nft("tmpfs", fs::path(nft::NFT_BIN).parent_path(), "tmpfs", 0);
  EXPECT_EQ(lr::wan_admin_drift(), lr::Drift{});
}

TEST_F(LanRepair, DriftAloneRegeneratesOnTheSameInterface) {
  ss::set_value("wan_admin_enabled", true);
  wan("192.168.1.50/24");
  LogCapture logs;
  EXPECT_EQ(lr::reconcile(), (lr::Result{HEALTHY, true, std::nullopt}));
  EXPECT_EQ(repair_lines(logs),
            (std::vector<std::string>{
                "lan-repair: WAN admin is wanted (enabled) but the ruleset has no accept rule — "
                "re-rendering nftables + dnsmasq (primary LAN unchanged on eth1)",
                PORTAL_RESTARTED, ADMIN_RESTARTED}));
  EXPECT_EQ(nft::wan_admin_rule_present(), (nft::WanAdminProbe{true, "192.168.1.0/24", true}));
  EXPECT_EQ(lr::wan_admin_drift(), lr::Drift{});
}

TEST_F(LanRepair, ForceAloneIsAFullRunWithAnEmptyReason) {
  LogCapture logs;
  EXPECT_EQ(lr::reconcile(true), (lr::Result{HEALTHY, true, std::nullopt}));
  // The two spaces after the colon are where the empty reason stands.
  EXPECT_EQ(repair_lines(logs),
            (std::vector<std::string>{"lan-repair:  — re-rendering nftables + dnsmasq (primary "
                                      "LAN unchanged on eth1)",
                                      PORTAL_RESTARTED, ADMIN_RESTARTED}));
  EXPECT_EQ(fake_.calls("systemctl"), RESTARTS);
}

TEST_F(LanRepair, EachFailedStepIsLoggedAndTheRunGoesOn) {
  // Exit status 127 is what the repair reports as "could not execute", followed by the path built
  // below.
  fake_.script("systemctl", "exit 127");
  const std::string systemctl = (taluvex::testing::fakebin() / "systemctl").string();
  const std::string before = read_file(taluvex::nft_ruleset::MANAGED_PATH);
  LogCapture logs;
  {
    const ScopedMount hide_nft("tmpfs", fs::path(nft::NFT_BIN).parent_path(), "tmpfs", 0);
    EXPECT_EQ(lr::reconcile(true), (lr::Result{HEALTHY, true, std::nullopt}));
  }
  const std::vector<std::string> lines = repair_lines(logs);
  // One opening line and four failures: nft, dnsmasq, portal and admin. The size is asserted
  // before the lines are indexed.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(lines[1].starts_with("lan-repair: nft regen failed: ")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("lan-repair: dnsmasq regen failed: ")) << lines[2];
  EXPECT_EQ(lines[3], "lan-repair: portal restart failed (could not execute " + systemctl +
                          ") — new customers cannot pay until it comes back");
  EXPECT_EQ(lines[4], "lan-repair: admin restart failed (could not execute " + systemctl +
                          ") — it may still be bound to the old address");
  // With nft hidden the new text could not be checked, so the old file stays. All three restarts
  // are still attempted.
  EXPECT_EQ(read_file(taluvex::nft_ruleset::MANAGED_PATH), before);
  EXPECT_EQ(fake_.calls("systemctl").size(), 3u);
}

TEST_F(LanRepair, WithoutTheRunDirectoryTheRunGoesOnUnlocked) {
  fs::remove_all(nm::RUN_DIR);
  // A plain file in the directory's place makes creating it fail with "Not a directory", even for
  // a privileged process that permission bits would not stop.
  write_file(nm::RUN_DIR, "");
  LogCapture logs;
  const lr::Result result = lr::reconcile();
  // The directory is put back before the checks, so later tests in the same process find it again.
  fs::remove(nm::RUN_DIR);
  fs::create_directories(nm::RUN_DIR);
  EXPECT_EQ(result, (lr::Result{HEALTHY, false, std::nullopt}));
  // Two locks are tried, the repair's first and then the one of the LAN resolve it runs. Each
  // failure is logged, and the result is the same as with the locks held.
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{
                "lan-repair: lock unavailable (create /run/taluvex: Not a directory) - "
                "proceeding unlocked",
                "lan-resolve: lock unavailable (create /run/taluvex: Not a directory) - "
                "proceeding unlocked"}));
}
