// The WAN-admin gate over a real settings database and real interfaces (the LAN is healthy
// on "lo", degraded on a missing "eth9"), with the WAN's addresses from the fake nmcli, and
// the settings it cannot read.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "common/base/command.hpp"
#include "common/base/log.hpp"
#include "common/config/settings_store.hpp"
#include "common/netconf/nm.hpp"
#include "support.hpp"
#include "unreadable_setting.hpp"

namespace nm = taluvex::nm;
namespace ss = taluvex::settings_store;
using taluvex::testing::FakeCommands;
using taluvex::testing::LogCapture;

namespace {

// Each test fills a fresh settings database, scripts what nmcli prints for the WAN, and compares
// the gate functions' results and log lines with expected ones. The constants below hold the
// expected log text, with one refusal sentence that takes either of two endings. The first test
// walks through addresses and LAN states, the second leaves the setting off on a healthy LAN, and
// the last breaks the stored settings. A default-constructed nm::Gate stands for closed
// throughout.
constexpr const char* PUBLIC_TAIL = "The wan_admin_enabled toggle stays inert on a public WAN.";
// Expected when the LAN is degraded and the setting is off, so that the refusal points to
// repairing the LAN and not to the toggle.
constexpr const char* RECOVERY_TAIL =
    "Recover via a VLAN-10 switch port or replace the LAN adapter.";
constexpr const char* REFUSAL =
    "wan-admin: WAN address is not RFC1918 — refusing to open the admin (public/CGNAT "
    "exposure). ";
constexpr const char* NO_ADDRESS =
    "wan-admin: no WAN address yet — staying closed for now (re-checked whenever the ruleset "
    "is regenerated)";

class WanAdminGate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(taluvex::log::setup());
    taluvex::testing::fresh_db();
  }
  FakeCommands fake_;
};

}  // namespace

TEST_F(WanAdminGate, OpensOnlyToThePrivateWanNetwork) {
  const struct Case {
    std::string lan_iface;  // "lo" is healthy, "eth9" missing
    bool setting;
    std::string wan;  // the fake's address listing
    nm::Gate gate;
    std::string log_line;  // "" when nothing may be logged
  } cases[] = {
      {"lo",
       true,
       "192.168.1.50/24\n",
       {true, "192.168.1.0/24", "http://192.168.1.50:8080", "enabled"},
       ""},
      {"eth9",
       true,
       "10.20.30.40/8\n",
       {true, "10.20.30.0/24", "http://10.20.30.40:8080", "degraded"},
       ""},
      {"lo",
       true,
       "10.20.30.40/16\n",
       {true, "10.20.0.0/16", "http://10.20.30.40:8080", "enabled"},
       ""},
      {"lo",
       true,
       "203.0.113.7/24 | 192.168.8.2/24 | 10.1.1.1/24\n",
       {true, "192.168.8.0/24", "http://192.168.8.2:8080", "enabled"},
       ""},
      {"lo", true, "100.64.12.3/10\n", {}, std::string(REFUSAL) + PUBLIC_TAIL},
      {"eth9", false, "203.0.113.7/24\n", {}, std::string(REFUSAL) + RECOVERY_TAIL},
      {"lo",
       true,
       "172.31.255.254/16\n",
       {true, "172.31.0.0/16", "http://172.31.255.254:8080", "enabled"},
       ""},
      {"lo", true, "172.32.0.1/16\n", {}, std::string(REFUSAL) + PUBLIC_TAIL},
      {"lo", true, "", {}, NO_ADDRESS},
  };
  // The cases share one database and one fake, so each sets both settings and the nmcli answer
  // anew.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lan_iface + " " + c.wan);
    ss::set_value("lan_iface", c.lan_iface);
    ss::set_value("wan_admin_enabled", c.setting);
    fake_.answer("nmcli", c.wan);
    LogCapture logs;
    EXPECT_EQ(nm::wan_admin_open(), c.gate);
    EXPECT_EQ(nm::emergency_wan_admin(), c.gate);
    // True even where the gate is closed: each case has the setting on or a degraded LAN, and the
    // address plays no part.
    EXPECT_TRUE(nm::wan_admin_possible());
    if (c.log_line.empty()) {
      EXPECT_TRUE(logs.lines().empty());
    } else {
      // Both gate calls have run by now, so only the first line is compared.
      EXPECT_EQ(logs.lines().front(), c.log_line);
    }
  }
  EXPECT_EQ(fake_.calls("nmcli").back(),
            (std::vector<std::string>{"nmcli", "-g", "IP4.ADDRESS", "device", "show", "eth0"}));
}

TEST_F(WanAdminGate, HealthyBoxWithTheSettingOffNeverReadsTheWan) {
  // wan_admin_enabled stays unset in the fresh database, so this also checks that a missing value
  // counts as off.
  ss::set_value("lan_iface", std::string("lo"));
  LogCapture logs;
  EXPECT_EQ(nm::wan_admin_open(), nm::Gate{});
  EXPECT_FALSE(nm::wan_admin_possible());
  EXPECT_TRUE(logs.lines().empty());
}

// Whatever cannot be read keeps the gate shut and the WAN unread. The LAN runs on "lo", and no
// "eth1" exists: taken for the default interface, an unreadable lan_iface would look degraded.
TEST_F(WanAdminGate, UnreadableSettingsKeepItClosed) {
  // The result is ignored because eth1 may not exist; the assertion below is what counts.
  taluvex::command::run({"ip", "link", "del", "eth1"});
  ASSERT_FALSE(std::filesystem::exists("/sys/class/net/eth1"));
  const std::string lan_unread =
      "wan-admin: LAN setting read failed (database unreadable) — staying closed";
  const struct Case {
    std::string name;
    std::function<void()> breaks;
    std::string log_line;
  } cases[] = {
      {"lan_iface", [] { taluvex::testing::make_setting_unreadable("lan_iface"); }, lan_unread},
      {"wan_admin_enabled", [] { taluvex::testing::make_setting_unreadable("wan_admin_enabled"); },
       "wan-admin: setting read failed (database unreadable) — treating as off"},
      {"the whole table", [] { taluvex::testing::exec_sql("DROP TABLE config"); }, lan_unread},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the previous case's view or dropped table.
    taluvex::testing::fresh_db();
    ss::set_value("lan_iface", std::string("lo"));
    ss::set_value("wan_admin_enabled", false);
    // A private address that would open the gate, so a closed result can't be put down to the
    // address.
    fake_.answer("nmcli", "192.168.1.50/24\n");
    // Runs after the settings are stored, since they are written through the table that it breaks.
    c.breaks();
    LogCapture logs;
    EXPECT_EQ(nm::wan_admin_open(), nm::Gate{});
    EXPECT_FALSE(nm::wan_admin_possible());
    EXPECT_TRUE(logs.contains(c.log_line));
    EXPECT_TRUE(fake_.calls("nmcli").empty());
  }
}
