// The LAN port-move entry as a program in the sandbox: the setting, the primary LAN's profile
// (fake nmcli), the ruleset (real nft) and the dnsmasq file with its restart (fake systemctl),
// and the exit status the admin's shell line goes by.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "built.hpp"
#include "common/base/command.hpp"
#include "common/base/log.hpp"
#include "common/config/settings_store.hpp"
#include "common/lan/dnsmasq_render.hpp"
#include "common/lan/lan_guard.hpp"
#include "common/netconf/nft_ruleset.hpp"
#include "lan_box.hpp"
#include "support.hpp"

using taluvex::testing::FakeCommands;
using taluvex::testing::FakeNetworkManager;
using taluvex::testing::read_file;
using Calls = std::vector<std::vector<std::string>>;

namespace {

const std::string TOOL = taluvex::testing::built("taluvex-lan-port-apply");

// The tool's exit status (-1 when it did not exit by itself).
int run_tool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{TOOL};
  argv.insert(argv.end(), args.begin(), args.end());
  return taluvex::command::run(argv, {.timeout = std::chrono::seconds(30), .input = ""}).exit_code;
}

class LanPortApply : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(taluvex::log::setup());
    taluvex::testing::healthy_board(nm_);
    taluvex::testing::add_link("eth2");
    taluvex::testing::deploy_lan_files(nm_);
  }
  FakeCommands fake_;
  FakeNetworkManager nm_{fake_};
};

}  // namespace

TEST_F(LanPortApply, MovesTheSettingTheProfileAndBothFiles) {
  EXPECT_EQ(run_tool({"eth2"}), 0);
  EXPECT_EQ(taluvex::settings_store::text("lan_iface"), "eth2");
  const Calls nmcli = nm_.calls();
  ASSERT_FALSE(nmcli.empty());
  EXPECT_EQ(nmcli.front(), (std::vector<std::string>{"connection", "down", "taluvex-lan"}));
  EXPECT_EQ(nmcli.back(), (std::vector<std::string>{"connection", "up", "taluvex-lan"}));
  EXPECT_TRUE(nm_.has_profile("taluvex-lan"));
  EXPECT_EQ(fake_.calls("systemctl"), (Calls{{"systemctl", "restart", "dnsmasq"}}));
  EXPECT_NE(read_file(taluvex::dnsmasq_render::MANAGED_PATH).find("interface=eth2"),
            std::string::npos);
  EXPECT_NE(read_file(taluvex::nft_ruleset::MANAGED_PATH).find("\"eth2\""), std::string::npos);
}

TEST_F(LanPortApply, AFailedSettingWriteEndsItNonZeroBeforeAnythingRuns) {
  // A name the setting refuses, and a database that refuses the write.
  EXPECT_EQ(run_tool({"eth2; reboot"}), 1);
  taluvex::testing::exec_sql(
      "CREATE TRIGGER refuse_port BEFORE INSERT ON config WHEN NEW.key = 'lan_iface' BEGIN "
      "SELECT RAISE(ABORT, 'refused'); END; CREATE TRIGGER refuse_port_update BEFORE UPDATE ON "
      "config WHEN NEW.key = 'lan_iface' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_EQ(run_tool({"eth2"}), 1);
  EXPECT_EQ(taluvex::settings_store::text("lan_iface"), "eth1");
  EXPECT_NE(run_tool({}), 0);
  EXPECT_EQ(fake_.calls(), Calls{});
}

// An id no 802.1Q link can carry is refused before anything: the old profile stays up.
TEST_F(LanPortApply, AVlanIdOutsideOneTo4094MovesNothing) {
  for (const char* port : {"eth0.0", "eth0.4095", "eth0.4096", "eth0.010"}) {
    EXPECT_EQ(run_tool({port}), 1) << port;
  }
  EXPECT_EQ(taluvex::settings_store::text("lan_iface"), "eth1");
  EXPECT_EQ(fake_.calls(), Calls{});
}

// A new profile that does not come up: the old port's profile and lan_iface come back at once,
// the pending change goes, and the exit status keeps the admin's shell from restarting
// anything.
TEST_F(LanPortApply, ANewPortThatDoesNotComeUpPutsTheOldOneBack) {
  taluvex::lan_guard::create("eth1", "eth0.20", 300, taluvex::lan_guard::KIND_IFACE);
  nm_.rule("fail", "connection add type vlan *", "Error: no such parent");
  EXPECT_EQ(run_tool({"eth0.20"}), 3);
  EXPECT_EQ(taluvex::settings_store::text("lan_iface"), "eth1");
  EXPECT_FALSE(taluvex::lan_guard::get_active());
  const Calls nmcli = nm_.calls();
  ASSERT_FALSE(nmcli.empty());
  std::vector<std::string> last_add;
  for (const auto& call : nmcli) {
    if (call.size() > 2 && call[0] == "connection" && call[1] == "add") last_add = call;
  }
  EXPECT_NE(std::find(last_add.begin(), last_add.end(), "eth1"), last_add.end());
  EXPECT_TRUE(nm_.has_profile("taluvex-lan"));
  // Neither file moved to the new port, and dnsmasq was not restarted.
  EXPECT_EQ(read_file(taluvex::dnsmasq_render::MANAGED_PATH).find("eth0.20"), std::string::npos);
  EXPECT_EQ(fake_.calls("systemctl"), Calls{});
}

// A ruleset that does not load onto the new port: the old port's profile, lan_iface and both
// files come back (the ruleset naming the old port again, live too), the pending change goes,
// and the exit status keeps the admin's shell from restarting anything.
TEST_F(LanPortApply, ARulesetThatDoesNotLoadPutsTheOldPortBack) {
  taluvex::lan_guard::create("eth1", "eth2", 300, taluvex::lan_guard::KIND_IFACE);
  const taluvex::testing::TempDir dir("/run");
  const taluvex::testing::KeptProgram real("/usr/sbin/nft", dir.path());
  const taluvex::testing::ScopedMount stand_in = taluvex::testing::stand_in("/usr/sbin/nft");
  // The first load fails; every other call is the real nft's.
  fake_.script("nft", "if [ \"$1\" = -f ] && [ ! -e \"$TALUVEX_FAKE_DIR/loaded\" ]; then touch "
                      "\"$TALUVEX_FAKE_DIR/loaded\"; echo 'Error: busy' >&2; exit 1; fi\nexec " +
                          real.path().string() + " \"$@\"\n");
  EXPECT_EQ(run_tool({"eth2"}), 3);
  EXPECT_EQ(taluvex::settings_store::text("lan_iface"), "eth1");
  EXPECT_FALSE(taluvex::lan_guard::get_active());
  const std::string ruleset = read_file(taluvex::nft_ruleset::MANAGED_PATH);
  EXPECT_NE(ruleset.find("\"eth1\""), std::string::npos);
  EXPECT_EQ(ruleset.find("\"eth2\""), std::string::npos);
  const std::string live =
      taluvex::command::run({real.path().string(), "list", "ruleset"}).out;
  EXPECT_NE(live.find("\"eth1\""), std::string::npos);
  EXPECT_EQ(live.find("\"eth2\""), std::string::npos);
  EXPECT_NE(read_file(taluvex::dnsmasq_render::MANAGED_PATH).find("interface=eth1"),
            std::string::npos);
}
