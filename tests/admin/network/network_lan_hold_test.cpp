// A pending LAN change and the network settings around it, through the real admin over HTTP
// from a LAN client, the live step in its own (fake) transient unit, and the session daemon's
// watchdog putting an unconfirmed change back: both ends of the change are the LAN's until it
// ends, only the LAN's own reservations move and come back, a confirm the watchdog has begun
// to undo is refused, and a revert that cannot start leaves the store where the LAN is.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "admin/frame/password.hpp"
#include "built.hpp"
#include "common/config/settings_store.hpp"
#include "common/lan/address_reservations.hpp"
#include "common/lan/lan_guard.hpp"
#include "common/lan/remote_vendos.hpp"
#include "fake_nm.hpp"
#include "lan_box.hpp"
#include "network_fixture.hpp"
#include "program.hpp"

namespace taluvex::admin::testing {
namespace {

namespace guard = lan_guard;
namespace res = address_reservations;
using taluvex::testing::config_rows;
using taluvex::testing::put_config;
using taluvex::testing::wait_for_call;

constexpr const char* PASSWORD_FORM = "password=owner+pass+1";
const std::vector<std::string> ADMIN_RESTART = {"systemctl", "restart", "taluvex-admin"};
const std::vector<std::string> PORT_RESTART = {"systemctl", "restart", "taluvex-portal",
                                               "taluvex-admin"};
const std::vector<std::string> REBOOT = {"systemctl", "reboot"};

bool has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

std::string setting(const std::string& key) { return settings_store::text(key); }

// A config row that is no setting, "" when there is none.
std::string row(const std::string& key) {
  const auto rows = config_rows();
  const auto it = rows.find(key);
  return it == rows.end() ? "" : it->second;
}

std::vector<std::string> reserved_ips() {
  std::vector<std::string> ips;
  for (const res::Reservation& r : res::list_all()) ips.push_back(r.ip);
  std::sort(ips.begin(), ips.end());
  return ips;
}

std::string pppoe_form(const std::string& vlan, const std::string& subnet) {
  return "pppoe_enabled=&pppoe_vlan_id=" + vlan + "&pppoe_subnet=" + subnet +
         "&pppoe_max_sessions=30&pppoe_dns=";
}

class LanHold : public AdminProgram {
 protected:
  void SetUp() override {
    AdminProgram::SetUp();
    res::init();
    remote_vendos::init();
    audit::init_audit_log();
    taluvex::testing::add_link("eth0");
    nm_.reset();
    taluvex::testing::deploy_lan_files(nm_);
    set_up_box(password::hash_password("owner pass 1"));
    taluvex::testing::systemd_run_starts_its_command(fake_);
    // The live steps' entries run through PATH, as on the box.
    saved_path_ = std::getenv("PATH");
    const std::string tools =
        std::filesystem::path(taluvex::testing::built("taluvex-lan-port-apply")).parent_path();
    setenv("PATH", (tools + ":" + saved_path_).c_str(), 1);
  }
  void TearDown() override { setenv("PATH", saved_path_.c_str(), 1); }

  std::string signed_in() {
    start();
    return sign_in(PASSWORD_FORM);
  }
  std::string posted(const std::string& target, const std::string& form,
                     const std::string& cookie) const {
    const Answer answer = ask(post(target, form, with_cookie(cookie)));
    EXPECT_NE(answer.status, 0) << target;
    return answer.status == 200 ? "200" : answer.location();
  }
  static std::optional<guard::PendingLanChange> pending() { return guard::get_active(); }

  std::string saved_path_;
  taluvex::testing::FakeNetworkManager nm_{fake_};
};

// A subnet change from 10.0.10.0/24 to 192.168.50.0/24 that nobody confirms: while it is
// pending the old subnet is refused to PPPoE as the main LAN's; the move takes the LAN's
// reservation along and leaves segment 12's where it is; the watchdog claims the change before
// it acts, so that a confirm meanwhile is refused, and brings back exactly what moved.
TEST_F(LanHold, AnUnconfirmedSubnetChangeHoldsBothSubnetsAndPutsBackOnlyWhatMoved) {
  remote_vendos::insert_row(12);
  res::add("aa:bb:cc:dd:ee:01", "10.0.10.20", "ap");
  res::add("aa:bb:cc:dd:ee:02", "10.0.12.30", "board");
  const std::string cookie = signed_in();

  EXPECT_EQ(posted("/system/lan-subnet", "lan_subnet=192.168.50.0%2F24", cookie), "200");
  wait_for_call(fake_, ADMIN_RESTART);
  EXPECT_EQ(reserved_ips(), (std::vector<std::string>{"10.0.12.30", "192.168.50.20"}));

  const std::string refused = posted("/pppoe/config", pppoe_form("100", "10.0.10.0%2F24"), cookie);
  EXPECT_TRUE(has(refused, "error=subnet_taken")) << refused;
  EXPECT_TRUE(has(refused, "10.0.10.0")) << refused;
  EXPECT_EQ(setting("pppoe_subnet"), "10.0.100.0/24");

  // The watchdog, held at its first command once it has begun.
  put_config(guard::KEY_DEADLINE, "1000");
  fake_.hold("systemctl");
  DaemonProcess session(taluvex::testing::built("taluvex_session"));
  wait_for_call(fake_, {"systemctl", "restart", "dnsmasq"}, 2);
  EXPECT_EQ(row(guard::KEY_CLAIMED), "watchdog");
  taluvex::testing::run_ok({"ip", "addr", "add", "192.168.50.1/24", "dev", "eth1"});
  EXPECT_EQ(posted("/system/lan-subnet/confirm", "", cookie), "/network?error=lan_change_expired");
  EXPECT_EQ(posted("/system/lan-subnet/revert", "", cookie), "/network?error=lan_change_expired");
  fake_.release("systemctl");

  wait_for_call(fake_, REBOOT);
  taluvex::testing::run_ok({"ip", "addr", "del", "192.168.50.1/24", "dev", "eth1"});
  EXPECT_EQ(setting("lan_subnet"), "10.0.10.0/24");
  EXPECT_EQ(reserved_ips(), (std::vector<std::string>{"10.0.10.20", "10.0.12.30"}));
  EXPECT_EQ(setting("pppoe_subnet"), "10.0.100.0/24");
  EXPECT_FALSE(pending());
  EXPECT_EQ(config_rows().count(guard::KEY_CLAIMED), 0U);
}

// A port change from eth0.20 to eth0.30 that nobody confirms: while it is pending both VLANs
// are the management LAN's, to PPPoE and to a new segment alike; the watchdog puts eth0.20
// back with the PPPoE segment where it was.
TEST_F(LanHold, AnUnconfirmedPortChangeHoldsBothVlans) {
  taluvex::testing::add_link("eth0.20");
  put_config("lan_iface", "eth0.20");
  const std::string cookie = signed_in();

  EXPECT_EQ(posted("/network/lan-iface", "iface=eth0.30", cookie), "200");
  wait_for_call(fake_, PORT_RESTART);
  ASSERT_EQ(setting("lan_iface"), "eth0.30");
  for (const char* vlan : {"20", "30"}) {
    EXPECT_TRUE(has(posted("/pppoe/config", pppoe_form(vlan, "10.0.100.0%2F24"), cookie),
                    "error=vlan_taken"))
        << vlan;
    EXPECT_EQ(posted("/network/segment/add", std::string("vlan_id=") + vlan, cookie),
              "/network?error=seg_vlan_conflict")
        << vlan;
  }
  EXPECT_EQ(setting("pppoe_vlan_id"), "100");
  EXPECT_TRUE(remote_vendos::read_all().empty());

  put_config(guard::KEY_DEADLINE, "1000");
  DaemonProcess session(taluvex::testing::built("taluvex_session"));
  wait_for_call(fake_, REBOOT);
  EXPECT_EQ(setting("lan_iface"), "eth0.20");
  EXPECT_EQ(setting("pppoe_vlan_id"), "100");
  EXPECT_FALSE(pending());
}

// A confirm is refused once the window has closed or the watchdog holds the change, which then
// stays for the watchdog; within the window and unclaimed, it ends the change.
TEST_F(LanHold, AConfirmComesInTheWindowOrNotAtAll) {
  const std::string cookie = signed_in();
  EXPECT_EQ(posted("/system/lan-subnet", "lan_subnet=192.168.50.0%2F24", cookie), "200");
  wait_for_call(fake_, ADMIN_RESTART);
  taluvex::testing::run_ok({"ip", "addr", "add", "192.168.50.1/24", "dev", "eth1"});
  const std::string deadline = row(guard::KEY_DEADLINE);

  put_config(guard::KEY_DEADLINE, "1000");
  EXPECT_EQ(posted("/system/lan-subnet/confirm", "", cookie), "/network?error=lan_change_expired");
  ASSERT_TRUE(pending());
  put_config(guard::KEY_DEADLINE, deadline);
  put_config(guard::KEY_CLAIMED, "watchdog");
  EXPECT_EQ(posted("/system/lan-subnet/confirm", "", cookie), "/network?error=lan_change_expired");
  EXPECT_EQ(posted("/system/lan-subnet/revert", "", cookie), "/network?error=lan_change_expired");
  ASSERT_TRUE(pending());
  EXPECT_EQ(setting("lan_subnet"), "192.168.50.0/24");

  taluvex::testing::exec_sql("DELETE FROM config WHERE key = 'pending_lan_claimed'");
  EXPECT_EQ(posted("/system/lan-subnet/confirm", "", cookie),
            "/network?flash=lan_subnet_confirmed");
  EXPECT_FALSE(pending());
  taluvex::testing::run_ok({"ip", "addr", "del", "192.168.50.1/24", "dev", "eth1"});
}

// A revert whose delayed shell cannot start reboots nothing and leaves the store and both files
// on the subnet the box is live on, so that a confirm then keeps what the box serves.
TEST_F(LanHold, ARevertThatCannotStartLeavesTheStoreOnTheLiveSubnet) {
  res::add("aa:bb:cc:dd:ee:01", "10.0.10.20", "ap");
  const std::string cookie = signed_in();
  EXPECT_EQ(posted("/system/lan-subnet", "lan_subnet=192.168.50.0%2F24", cookie), "200");
  wait_for_call(fake_, ADMIN_RESTART);

  fake_.script("systemd-run", "echo 'Failed to start transient service unit.' >&2; exit 1");
  EXPECT_EQ(posted("/system/lan-subnet/revert", "", cookie),
            "/network?error=lan_subnet_revert_failed");
  EXPECT_EQ(setting("lan_subnet"), "192.168.50.0/24");
  EXPECT_EQ(setting("lan_dhcp_pool_start"), "192.168.50.100");
  EXPECT_EQ(reserved_ips(), std::vector<std::string>{"192.168.50.20"});
  EXPECT_TRUE(has(taluvex::testing::read_file(dnsmasq_render::MANAGED_PATH), "192.168.50."));
  EXPECT_FALSE(has(taluvex::testing::read_file(dnsmasq_render::MANAGED_PATH), "10.0.10."));
  EXPECT_TRUE(pending());
  for (const auto& call : fake_.calls("systemctl")) EXPECT_NE(call, REBOOT);
}

// In PPPoE WAN mode the WAN's address is its PPP interface's: a LAN, a segment or a PPPoE
// subnet on it is refused by name.
TEST_F(LanHold, ThePppoeWansAddressIsTheWans) {
  nm_.rule("say", "-g IP4.ADDRESS device show wanppp", "10.0.33.7/32\n");
  const std::string cookie = signed_in();
  for (const auto& [target, form] : std::vector<std::pair<std::string, std::string>>{
           {"/system/lan-subnet", "lan_subnet=10.0.33.0%2F24"},
           {"/network/segment/add", "vlan_id=33"},
           {"/pppoe/config", pppoe_form("100", "10.0.33.0%2F24")}}) {
    const std::string refused = posted(target, form, cookie);
    EXPECT_TRUE(has(refused, "error=")) << target << " " << refused;
    EXPECT_TRUE(has(refused, "WAN") && has(refused, "10.0.33.7")) << target << " " << refused;
  }
  EXPECT_EQ(setting("lan_subnet"), "10.0.10.0/24");
  EXPECT_TRUE(remote_vendos::read_all().empty());
  EXPECT_EQ(setting("pppoe_subnet"), "10.0.100.0/24");
  EXPECT_FALSE(pending());
}

}  // namespace
}  // namespace taluvex::admin::testing
