// A session that ends in the daemon's pass ends its device's open connections, over real
// traffic through the box with the rendered ruleset loaded: a TCP connection and a UDP
// exchange to a host on the internet side stop both ways, while another client's go on.
#include <gtest/gtest.h>

#include "common/base/clock.hpp"
#include "common/base/log.hpp"
#include "common/firewall/nft.hpp"
#include "common/netconf/nft_ruleset.hpp"
#include "flows.hpp"
#include "session/voucher_pass.hpp"
#include "session_support.hpp"

namespace st = taluvex::session::testing;
namespace tt = taluvex::testing;

TEST(ExpiryConnections, AnExpiryEndsTheDevicesConnectionsOnly) {
  constexpr std::int64_t NOW = st::BoxTest::NOW;
  ASSERT_TRUE(taluvex::log::setup());
  st::fresh_state();
  tt::link_gateway("eth0", {"10.0.10.50/24", "10.0.10.60/24"});
  ASSERT_TRUE(taluvex::nft_ruleset::write_and_reload().ok);
  const std::string mac = tt::lan_client_mac();
  taluvex::nft::add_authorized_mac(mac, st::CONNECTED_S);
  tt::ClientFlows ending = tt::open_flows("10.0.10.50");
  tt::ClientFlows other = tt::open_flows("10.0.10.60");

  taluvex::clock::pin(NOW + 0.5);
  st::add_voucher({"ENDS", mac, "active", 30, 0, NOW, "10.0.10.50"});
  taluvex::session::tick(true, 20);
  taluvex::clock::unpin();

  EXPECT_EQ(st::voucher("ENDS").status, "expired");
  EXPECT_TRUE(st::authorized().empty());
  EXPECT_TRUE(tt::flows_stopped(ending));
  EXPECT_TRUE(tt::flows_carry(other));
}
