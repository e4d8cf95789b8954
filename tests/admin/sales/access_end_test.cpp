// The operator's revoke of a voucher and disconnect of a grant, over HTTP to the real program,
// end the device's open connections at every address it uses, the one stored with its session
// and another: real traffic through the box with the rendered ruleset loaded, a TCP connection
// and a UDP exchange to a host on the internet side stopped both ways, while another device's
// go on.
#include <gtest/gtest.h>

#include <string>

#include "admin/frame/password.hpp"
#include "common/firewall/nft.hpp"
#include "common/netconf/nft_ruleset.hpp"
#include "flows.hpp"
#include "program.hpp"

namespace {

using namespace taluvex::admin::testing;
namespace tt = taluvex::testing;
using taluvex::testing::exec_sql;

constexpr const char* SAME_SITE = "Origin: http://10.0.10.1:8080\r\n";

TEST_F(AdminProgram, TakingAccessAwayEndsTheDevicesConnections) {
  set_up_box(taluvex::admin::password::hash_password("owner pass 1"));
  tt::link_internet("eth0");
  tt::link_second_device(tt::OTHER_NS, std::string(tt::OTHER_DEVICE) + "/24");
  ASSERT_TRUE(taluvex::nft_ruleset::write_and_reload().ok);
  const std::string mac = tt::lan_client_mac();
  taluvex::nft::add_authorized_mac(tt::second_device_mac(tt::OTHER_NS), 600);
  const std::string row_values = "'" + mac + "', '" + OTHER_CLIENT + "'";
  start();
  const std::string cookie = sign_in("password=owner+pass+1");
  // One session of the device at a time: a session that goes on would keep it.
  const struct {
    std::string row;
    const char* target;
    const char* form;
    const char* location;
  } cases[] = {
      {"INSERT INTO vouchers(code, mac, client_ip, minutes_total, validity_minutes, created_at, "
       "expires_at, status, source, paid_pesos, paid_coins) VALUES ('GOES', " + row_values +
           ", 60, 0, 1, 4000000000, 'active', 'vend', 5, 1)",
       "/vouchers/GOES/revoke", "", "/vouchers?flash=revoked"},
      {"INSERT INTO guest_grants(vlan, ros_id, name, mac, client_ip, status, created_at, "
       "updated_at) VALUES (13, '*1', 'esp-13', " + row_values + ", 'active', 1, 1)",
       "/network/grant/disconnect", "vlan=13&name=esp-13",
       "/esp-vouchers?flash=grant_disconnected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    exec_sql(c.row);
    taluvex::nft::add_authorized_mac(mac, 600);
    tt::mark_clients({CLIENT, OTHER_CLIENT, tt::OTHER_DEVICE});
    tt::ClientFlows stored = tt::open_flows(OTHER_CLIENT);
    tt::ClientFlows added = tt::open_flows(CLIENT);
    tt::ClientFlows other = tt::open_flows(tt::OTHER_DEVICE, tt::OTHER_NS);
    const Answer done = ask(post(c.target, c.form, SAME_SITE + with_cookie(cookie)));
    EXPECT_EQ(done.location(), c.location) << done.head;
    EXPECT_TRUE(tt::flows_stopped(stored));
    EXPECT_TRUE(tt::flows_stopped(added));
    EXPECT_TRUE(tt::flows_carry(other));
  }
}

}  // namespace
