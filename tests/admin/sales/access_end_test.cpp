// The operator's revoke of a voucher and disconnect of a grant, over HTTP to the real program,
// end the device's open connections at every address it uses, the one stored with its session
// and another: real traffic through the box with the rendered ruleset loaded, a TCP connection
// and a UDP exchange to a host on the internet side stopped both ways, while another device's
// go on. A renewal of the session daemon's, run in process, does not undo them.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "admin/frame/password.hpp"
#include "common/base/text.hpp"
#include "common/firewall/nft.hpp"
#include "common/firewall/tc.hpp"
#include "common/lan/remote_vendos.hpp"
#include "common/netconf/nft_ruleset.hpp"
#include "flows.hpp"
#include "held_renewal.hpp"
#include "program.hpp"

namespace {

using namespace taluvex::admin::testing;
namespace tt = taluvex::testing;
using taluvex::testing::exec_sql;

constexpr const char* SAME_SITE = "Origin: http://10.0.10.1:8080\r\n";

// The internet behind eth0 and another device at OTHER_DEVICE (made once), the ruleset loaded,
// and the admin signed in.
class AccessEnd : public AdminProgram {
 protected:
  void SetUp() override {
    AdminProgram::SetUp();
    set_up_box(taluvex::admin::password::hash_password("owner pass 1"));
    static bool linked = false;
    if (!linked) {
      tt::link_internet("eth0");
      tt::link_second_device(tt::OTHER_NS, std::string(tt::OTHER_DEVICE) + "/24");
      linked = true;
    }
    other_mac = tt::second_device_mac(tt::OTHER_NS);
    ASSERT_TRUE(taluvex::nft_ruleset::write_and_reload().ok);
  }
  void sign_in_and_start() {
    start();
    cookie = sign_in("password=owner+pass+1");
  }
  Answer post_signed(const std::string& target, const std::string& form = "") const {
    return ask(post(target, form, SAME_SITE + with_cookie(cookie)));
  }
  std::string other_mac;
  std::string cookie;
};

std::string active_voucher(const std::string& code, const std::string& mac,
                           const std::string& client_ip) {
  return "INSERT INTO vouchers(code, mac, client_ip, minutes_total, validity_minutes, created_at, "
         "expires_at, status, source, paid_pesos, paid_coins) VALUES ('" + code + "', '" + mac +
         "', '" + client_ip + "', 60, 0, 1, 4000000000, 'active', 'vend', 5, 1)";
}

// The operator takes access away from the device: the session's row (active, the device's
// address stored as OTHER_CLIENT), the request, and where the program sends the operator.
struct Ending {
  std::string row;
  const char* target;
  const char* form;
  const char* location;
};

std::vector<Ending> endings(const std::string& mac) {
  const std::string row_values = "'" + mac + "', '" + OTHER_CLIENT + "'";
  return {
      {active_voucher("GOES", mac, OTHER_CLIENT), "/vouchers/GOES/revoke", "",
       "/vouchers?flash=revoked"},
      {"INSERT INTO guest_grants(vlan, ros_id, name, mac, client_ip, status, created_at, "
       "updated_at) VALUES (13, '*1', 'esp-13', " + row_values + ", 'active', 1, 1)",
       "/network/grant/disconnect", "vlan=13&name=esp-13",
       "/esp-vouchers?flash=grant_disconnected"},
  };
}

TEST_F(AccessEnd, TakingAccessAwayEndsTheDevicesConnections) {
  const std::string mac = tt::lan_client_mac();
  taluvex::nft::add_authorized_mac(other_mac, 600);
  sign_in_and_start();
  // One session of the device at a time: a session that goes on would keep it.
  for (const Ending& c : endings(mac)) {
    SCOPED_TRACE(c.target);
    exec_sql(c.row);
    taluvex::nft::add_authorized_mac(mac, 600);
    tt::mark_clients({CLIENT, OTHER_CLIENT, tt::OTHER_DEVICE});
    tt::ClientFlows stored = tt::open_flows(OTHER_CLIENT);
    tt::ClientFlows added = tt::open_flows(CLIENT);
    tt::ClientFlows other = tt::open_flows(tt::OTHER_DEVICE, tt::OTHER_NS);
    const Answer done = post_signed(c.target, c.form);
    EXPECT_EQ(done.location(), c.location) << done.head;
    EXPECT_TRUE(tt::flows_stopped(stored));
    EXPECT_TRUE(tt::flows_stopped(added));
    EXPECT_TRUE(tt::flows_carry(other));
  }
}

// The address a revoked voucher stored is another device's now, held by that device's active
// voucher: the revoke leaves its connections. Neither the set nor the box's neighbour table
// speaks for the other device here (its MAC out of the one, its address out of the other), so
// its flows carry only as long as they stay tracked.
TEST_F(AccessEnd, ARevokeLeavesTheFlowsOfAnAddressAnotherSessionHolds) {
  constexpr const char* GONE_DEVICE = "02:00:00:00:00:99";
  exec_sql(active_voucher("MOVED", GONE_DEVICE, tt::OTHER_DEVICE));
  exec_sql(active_voucher("HOLDS", other_mac, tt::OTHER_DEVICE));
  taluvex::nft::add_authorized_mac(GONE_DEVICE, 600);
  taluvex::nft::add_authorized_mac(other_mac, 600);
  sign_in_and_start();
  tt::ClientFlows other = tt::open_flows(tt::OTHER_DEVICE, tt::OTHER_NS);
  taluvex::nft::remove_authorized_mac(other_mac);
  ASSERT_TRUE(tt::flows_carry(other));
  taluvex::testing::run_ok({"ip", "neigh", "flush", "dev", "eth1"});

  EXPECT_EQ(post_signed("/vouchers/MOVED/revoke").location(), "/vouchers?flash=revoked");
  EXPECT_TRUE(tt::flows_carry(other));
}

// The class lines of an interface that are not parked for a next client (the trees' own too).
std::vector<std::string> live_classes(const std::string& iface) {
  std::vector<std::string> out;
  for (const std::string& line :
       taluvex::text::split(tt::TcStandIn::real({"class", "show", "dev", iface}), '\n')) {
    if (line.starts_with("class htb ") && line.find(" prio 7 ") == std::string::npos) {
      out.push_back(line.substr(10, line.find(' ', 10) - 10));
    }
  }
  return out;
}

bool holds(const std::vector<std::string>& lines, const std::string& wanted) {
  return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

// A revoke takes away what an expiry does: the address's mark, its counters and its classes
// (a segment's on the segment's tree), and leaves another device's.
TEST_F(AccessEnd, ARevokeTearsTheDevicesShapingDown) {
  const tt::TcStandIn stand_in(fake_);
  const tt::ScopedVeth segment("eth0.13");
  tt::run_ok({"ip", "link", "set", "eth0.13", "up"});
  taluvex::remote_vendos::insert_row(13);
  taluvex::tc::setup_root_qdiscs(50000, 20000);
  taluvex::nft::ensure_client_mark_chain();
  taluvex::nft::ensure_tether_chain();
  const struct {
    const char* code;
    std::string mac;
    const char* ip;
    const char* iface;
    const char* classid;  // its download class there, and its upload class on eth0
  } shaped[] = {
      {"GOES", tt::lan_client_mac(), OTHER_CLIENT, "eth1", "1:33"},
      {"SEGMENT", "02:00:00:00:00:98", "10.0.13.5", "eth0.13", "1:305"},
      {"STAYS", other_mac, tt::OTHER_DEVICE, "eth1", "1:3c"},
  };
  // As the portal shapes them.
  for (const auto& c : shaped) {
    const std::optional<std::int64_t> vlan =
        std::string_view(c.iface) == "eth1" ? std::nullopt : std::optional<std::int64_t>(13);
    taluvex::nft::add_client_mark(c.ip, taluvex::tc::class_minor_for_ip(c.ip, vlan), c.iface);
    taluvex::nft::add_client_tether_counters(c.ip, c.iface);
    taluvex::tc::add_client_class(c.ip, 5000, 2000, vlan);
    exec_sql(active_voucher(c.code, c.mac, c.ip));
    taluvex::nft::add_authorized_mac(c.mac, 600);
  }
  sign_in_and_start();

  for (const auto& c : shaped) {
    SCOPED_TRACE(c.code);
    const bool revoked = std::string_view(c.code) != "STAYS";
    if (revoked) {
      EXPECT_EQ(post_signed(std::string("/vouchers/") + c.code + "/revoke").location(),
                "/vouchers?flash=revoked");
    }
    std::vector<std::string> marked;
    for (const taluvex::nft::ClientMark& m : taluvex::nft::read_client_marks()) {
      marked.push_back(m.ip + " " + m.iface);
    }
    EXPECT_EQ(holds(marked, std::string(c.ip) + " " + c.iface), !revoked);
    EXPECT_EQ(taluvex::nft::read_tether_counters().contains(c.ip), !revoked);
    EXPECT_EQ(holds(tt::TcStandIn::u32_filters(c.iface), std::string(c.ip) + " " + c.classid),
              !revoked);
    EXPECT_EQ(holds(live_classes(c.iface), c.classid), !revoked);
    EXPECT_EQ(holds(live_classes("eth0"), c.classid), !revoked);
  }
}

// The session daemon's renewal read the device's session as active, then the operator took
// access away before its batch: the renewal must not put the device back after the removal.
// The renewal is held between its read and its batch until the operator's request has been
// answered or waits for it.
TEST_F(AccessEnd, ARenewalReadBeforeTheEndDoesNotBringTheDeviceBack) {
  const std::string mac = tt::lan_client_mac();
  sign_in_and_start();
  for (const Ending& c : endings(mac)) {
    SCOPED_TRACE(c.target);
    exec_sql(c.row);
    taluvex::nft::add_authorized_mac(mac, 600);
    Answer done;
    EXPECT_TRUE(tt::renew_while({mac}, 600, [&] { done = post_signed(c.target, c.form); }).empty());
    EXPECT_EQ(done.location(), c.location) << done.head;
    EXPECT_FALSE(taluvex::nft::authorized_mac_present(mac));
  }
}

}  // namespace
