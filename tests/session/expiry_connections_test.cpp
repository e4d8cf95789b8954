// A session that ends or pauses in the daemon's pass ends its device's open connections, over
// real traffic through the box with the rendered ruleset loaded: a TCP connection and a UDP
// exchange to a host on the internet side stop both ways, at every address the device uses,
// while another device's go on. What an earlier ending could not end, the next pass ends.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/base/atomic_file.hpp"
#include "common/base/clock.hpp"
#include "common/base/log.hpp"
#include "common/firewall/conntrack.hpp"
#include "common/firewall/nft.hpp"
#include "common/netconf/nft_ruleset.hpp"
#include "flows.hpp"
#include "session/grant_pass.hpp"
#include "session/voucher_pass.hpp"
#include "session_support.hpp"

namespace st = taluvex::session::testing;
namespace tt = taluvex::testing;

namespace {

constexpr std::int64_t NOW = st::BoxTest::NOW;
constexpr std::int64_t FAR = NOW + 86400;
using tt::OTHER_DEVICE;
using tt::OTHER_NS;

// The client device at 10.0.10.50 to .53 (one MAC) and another device at OTHER_DEVICE, both
// authorized and every address marked so that they can open connections; the rows are the
// test's.
class ExpiryConnections : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(taluvex::log::setup());
    tt::link_two_devices("eth0");
  }
  void SetUp() override {
    st::fresh_state();
    ASSERT_TRUE(taluvex::nft_ruleset::write_and_reload().ok);
    taluvex::nft::add_authorized_mac(mac, st::CONNECTED_S);
    taluvex::nft::add_authorized_mac(tt::second_device_mac(OTHER_NS), st::CONNECTED_S);
    std::vector<std::string> marked = tt::DEVICE_ADDRESSES;
    marked.push_back(OTHER_DEVICE);
    tt::mark_clients(marked);
  }
  static void pass() {
    taluvex::clock::pin(NOW + 0.5);
    taluvex::session::tick(taluvex::session::PassKind::billing, 20);
    taluvex::clock::unpin();
  }
  const std::string mac = tt::lan_client_mac();
};

}  // namespace

// The session stored 10.0.10.50; the device also uses 10.0.10.51.
TEST_F(ExpiryConnections, AnExpiryEndsTheFlowsOfEveryAddressOfTheDeviceOnly) {
  tt::ClientFlows stored = tt::open_flows("10.0.10.50");
  tt::ClientFlows added = tt::open_flows("10.0.10.51");
  tt::ClientFlows other = tt::open_flows(OTHER_DEVICE, OTHER_NS);

  st::add_voucher({"ENDS", mac, "active", 30, 0, NOW, "10.0.10.50"});
  pass();

  EXPECT_EQ(st::voucher("ENDS").status, "expired");
  EXPECT_FALSE(st::authorized().contains(mac));
  EXPECT_TRUE(tt::flows_stopped(stored));
  EXPECT_TRUE(tt::flows_stopped(added));
  EXPECT_TRUE(tt::flows_carry(other));
}

// The device's element lapsed (it left the set) while it still sends: the pass pauses the
// session, or expires it when no time is left, and either way its connections end, which the
// forward chain would otherwise go on passing unbilled.
TEST_F(ExpiryConnections, APauseOrAnExpiryOfADeviceOutOfTheSetEndsItsFlows) {
  for (const std::int64_t expires_at : {FAR, NOW + 30}) {
    SCOPED_TRACE(expires_at);
    taluvex::nft::add_authorized_mac(mac, st::CONNECTED_S);
    tt::ClientFlows flows = tt::open_flows("10.0.10.52");
    tt::ClientFlows other = tt::open_flows(OTHER_DEVICE, OTHER_NS);
    const std::string code = "LAPSED" + std::to_string(expires_at);
    st::add_voucher({code, mac, "active", 30, 3, expires_at, "10.0.10.52"});
    taluvex::nft::remove_authorized_mac(mac);
    ASSERT_TRUE(tt::flows_carry(flows));

    pass();
    EXPECT_EQ(st::voucher(code).status, expires_at == FAR ? "paused" : "expired");
    EXPECT_TRUE(tt::flows_stopped(flows));
    EXPECT_TRUE(tt::flows_carry(other));
  }
}

// The same for a grant: paused with time left, expired without, its connections end.
TEST_F(ExpiryConnections, AGrantPausedOrExpiredOutOfTheSetEndsItsFlows) {
  for (const std::optional<std::int64_t> expires_at : {std::optional<std::int64_t>(), {NOW + 30}}) {
    SCOPED_TRACE(expires_at.value_or(0));
    taluvex::nft::add_authorized_mac(mac, st::CONNECTED_S);
    tt::ClientFlows flows = tt::open_flows("10.0.10.52");
    tt::ClientFlows other = tt::open_flows(OTHER_DEVICE, OTHER_NS);
    const std::string name = "G" + std::to_string(expires_at.value_or(0));
    st::add_grant({name, mac, 12, "active", 600, 100, expires_at, "10.0.10.52"});
    taluvex::nft::remove_authorized_mac(mac);
    ASSERT_TRUE(tt::flows_carry(flows));

    taluvex::clock::pin(NOW + 0.5);
    taluvex::session::tick_grants({.elapsed_s = 5, .window_s = 20});
    taluvex::clock::unpin();
    EXPECT_EQ(st::grant(name).status, expires_at ? "expired" : "paused");
    EXPECT_TRUE(tt::flows_stopped(flows));
    EXPECT_TRUE(tt::flows_carry(other));
    taluvex::testing::exec_sql("DELETE FROM guest_grants");
  }
}

// An ending another service could not finish is the next pass's: the owed device's flows end,
// and nothing stays owed.
TEST_F(ExpiryConnections, ThePassEndsWhatAnEarlierEndingOwes) {
  tt::ClientFlows flows = tt::open_flows("10.0.10.53");
  tt::ClientFlows other = tt::open_flows(OTHER_DEVICE, OTHER_NS);
  taluvex::nft::remove_authorized_mac(mac);
  taluvex::atomic_file::write(taluvex::conntrack::OWED_PATH, mac + " -\n", 0600);

  pass();
  EXPECT_TRUE(tt::flows_stopped(flows));
  EXPECT_TRUE(tt::flows_carry(other));
  EXPECT_FALSE(std::filesystem::exists(taluvex::conntrack::OWED_PATH));
}

// An expiry leaves the flows of an address another active session holds: the same device's
// second voucher, and another device that holds the address the expiring row stored.
TEST_F(ExpiryConnections, AnExpiryLeavesTheFlowsOfAnAddressAnotherSessionHolds) {
  tt::ClientFlows device = tt::open_flows("10.0.10.50");
  tt::ClientFlows other = tt::open_flows(OTHER_DEVICE, OTHER_NS);
  st::add_voucher({"FIRST", mac, "active", 30, 3, NOW, "10.0.10.50"});
  st::add_voucher({"SECOND", mac, "active", 30, 3, FAR, "10.0.10.50"});
  st::add_voucher({"OLD", "02:00:00:00:00:99", "active", 30, 3, NOW, OTHER_DEVICE});
  st::add_voucher({"NEW", tt::second_device_mac(OTHER_NS), "active", 30, 3, FAR, OTHER_DEVICE});

  pass();
  EXPECT_EQ(st::voucher("FIRST").status, "expired");
  EXPECT_EQ(st::voucher("OLD").status, "expired");
  EXPECT_TRUE(tt::flows_carry(device));
  EXPECT_TRUE(tt::flows_carry(other));
}
