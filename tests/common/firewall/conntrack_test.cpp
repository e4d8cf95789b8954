// Real connections through the box, with the rendered ruleset loaded: a client's tracked
// connections end, both ways, once they are deleted by its address; another address's go on.
#include "common/firewall/conntrack.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/base/log.hpp"
#include "common/firewall/nft.hpp"
#include "common/netconf/nft_ruleset.hpp"
#include "flows.hpp"
#include "support.hpp"

namespace ct = taluvex::conntrack;
namespace tt = taluvex::testing;

TEST(Conntrack, EndsTheConnectionsOfTheAddressesOnly) {
  ASSERT_TRUE(taluvex::log::setup());
  tt::fresh_db();
  tt::link_gateway("eth0", {"10.0.10.50/24", "10.0.10.60/24"});
  ASSERT_TRUE(taluvex::nft_ruleset::write_and_reload().ok);
  const std::string mac = tt::lan_client_mac();
  taluvex::nft::add_authorized_mac(mac, 600);
  tt::ClientFlows revoked = tt::open_flows("10.0.10.50");
  tt::ClientFlows other = tt::open_flows("10.0.10.60");

  // Out of the authorized set, the open connections still pass: the forward chain lets
  // tracked connections through first.
  taluvex::nft::remove_authorized_mac(mac);
  ASSERT_TRUE(tt::flows_carry(revoked));

  EXPECT_GE(ct::end_connections({"10.0.10.50"}), 2u);
  EXPECT_TRUE(tt::flows_stopped(revoked));
  EXPECT_TRUE(tt::flows_carry(other));
  EXPECT_EQ(ct::end_connections({"10.0.10.50"}), 0u) << "nothing of the address is left";

  // A refused address stops the whole list before anything runs.
  for (const char* bad : {"10.0.10.060", "10.0.10.60 ", "", "eth1"}) {
    EXPECT_THROW(ct::end_connections({"10.0.10.60", bad}), std::invalid_argument) << bad;
  }
  EXPECT_TRUE(tt::flows_carry(other));
  EXPECT_EQ(ct::end_connections({}), 0u);
  taluvex::testing::LogCapture logs;
  EXPECT_FALSE(ct::end_connections_logged({"x"}, "test"));
  EXPECT_TRUE(logs.contains("connections of x not ended (test): invalid IPv4 address: 'x'"));
}
