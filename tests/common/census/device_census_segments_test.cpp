// The segment view over the real settings and sub-vendo registry, the address-to-segment
// lookup, and the check of an address the operator wants to reserve.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "census_fixture.hpp"
#include "common/base/command.hpp"
#include "common/base/ipv4.hpp"
#include "common/base/log.hpp"
#include "common/census/device_census.hpp"
#include "common/census/device_census/internal.hpp"
#include "common/config/settings_store.hpp"
#include "common/lan/remote_vendos.hpp"
#include "support.hpp"

namespace dc = taluvex::device_census;
namespace internal = taluvex::device_census::internal;
namespace rv = taluvex::remote_vendos;
namespace ss = taluvex::settings_store;
namespace ipv4 = taluvex::ipv4;
using taluvex::testing::exec_sql;
using taluvex::testing::LogCapture;

namespace {

// Checks that the segment list follows the current settings, host links and sub-vendo rows each
// time it is asked for, then that an address is matched to a segment and accepted or refused as a
// reservation. The tests on the fixture change shared state step by step, so the order of
// statements inside them matters. The plain test hands its segments in directly and needs no link
// or registry row.
dc::Segment segment(const char* iface, const char* label, const char* network, const char* gateway,
                    const char* pool_start, const char* pool_end,
                    std::optional<std::int64_t> vlan) {
  // The network literal has to be valid because its parse result is dereferenced unchecked. The
  // pool ends keep whatever the parser returns.
  return {iface,
          label,
          *ipv4::parse_network(network),
          gateway,
          ipv4::parse_address(pool_start),
          ipv4::parse_address(pool_end),
          vlan};
}

class Segments : public taluvex::testing::CensusTest {
 protected:
  // Uses the plain run, not run_ok, because the reservation test never creates eth1 and the delete
  // then fails. Deleting one end of a veth pair removes its peer too.
  void TearDown() override { taluvex::command::run({"ip", "link", "delete", "eth1"}); }

  // The link gets no address and is not brought up: its presence alone is enough to move the
  // primary LAN to eth1.
  static void add_eth1() {
    taluvex::testing::run_ok(
        {"ip", "link", "add", "eth1", "type", "veth", "peer", "name", "eth1p"});
  }
};

}  // namespace

TEST_F(Segments, PrimaryLanIsServedOnTheEffectiveInterface) {
  // With no eth1 on the host, the primary LAN is expected on eth0.10.
  const dc::Segment fallback = segment("eth0.10", "Server vendo", "10.0.10.0/24", "10.0.10.1",
                                       "10.0.10.100", "10.0.10.250", std::nullopt);
  EXPECT_EQ(dc::lan_segments(), std::vector<dc::Segment>{fallback});

  add_eth1();
  // Only the interface may differ once eth1 appears; subnet, gateway and pool stay as they were.
  dc::Segment primary = fallback;
  primary.iface = "eth1";
  EXPECT_EQ(dc::lan_segments(), std::vector<dc::Segment>{primary});

  ss::set_value("lan_subnet", std::string("192.168.50.0/24"));
  ss::set_value("lan_dhcp_pool_start", std::string("192.168.50.100"));
  ss::set_value("lan_dhcp_pool_end", std::string("192.168.50.250"));
  EXPECT_EQ(dc::lan_segments(), std::vector<dc::Segment>{segment(
                                    "eth1", "Server vendo", "192.168.50.0/24", "192.168.50.1",
                                    "192.168.50.100", "192.168.50.250", std::nullopt)});
}

TEST_F(Segments, SubVendosFollowInRegistryOrder) {
  add_eth1();
  rv::insert_row(12);
  rv::insert_row(11);
  rv::set_pool(12, 50, 60);
  const std::vector<dc::Segment> expected{
      segment("eth1", "Server vendo", "10.0.10.0/24", "10.0.10.1", "10.0.10.100", "10.0.10.250",
              std::nullopt),
      segment("eth0.11", "Vendo 11", "10.0.11.0/24", "10.0.11.1", "10.0.11.100", "10.0.11.250", 11),
      segment("eth0.12", "Vendo 12", "10.0.12.0/24", "10.0.12.1", "10.0.12.50", "10.0.12.60", 12),
  };
  LogCapture logs;
  EXPECT_EQ(dc::lan_segments(), expected);
  EXPECT_TRUE(logs.lines().empty());

  // A hand-edited row no address can be built for ends the enumeration there.
  exec_sql("INSERT INTO remote_vendos(vlan, subnet, created_at) VALUES (300, 'x', 1)");
  // The bad row costs nothing already built: the primary LAN, 11 and 12 are still returned, and
  // the error is logged instead of reaching the caller.
  EXPECT_EQ(dc::lan_segments(), expected);
  // This has to be an ASSERT, since the next line indexes the first entry and an empty log would
  // be read out of bounds.
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_TRUE(logs.lines()[0].starts_with("sub-vendo segment enumeration failed: "));
  EXPECT_EQ(logs.levels(), std::vector<std::string>{"DEBUG"});
}

TEST(SegmentParts, BuilderAndLookup) {
  const auto built = internal::make_segment("eth1", "Server vendo", "10.0.10.1/24", " 10.0.10.1 ",
                                            std::pair{"10.0.10.100", "10.0.10.250"});
  ASSERT_TRUE(built);
  EXPECT_EQ(*built, segment("eth1", "Server vendo", "10.0.10.0/24", "10.0.10.1", "10.0.10.100",
                            "10.0.10.250", std::nullopt));

  for (const auto& pool : {std::optional<std::pair<std::string, std::string>>{},
                           std::optional(std::pair<std::string, std::string>{"10.0.10.100", "x"}),
                           std::optional(std::pair<std::string, std::string>{"", ""})}) {
    const auto no_pool = internal::make_segment("eth1", "L", "10.0.10.0/24", "", pool);
    ASSERT_TRUE(no_pool);
    EXPECT_FALSE(no_pool->pool_start);
    EXPECT_FALSE(no_pool->pool_end);
  }
  // A network that can't be parsed, unlike a bad pool, leaves no segment at all.
  EXPECT_FALSE(internal::make_segment("eth1", "L", "10.0.10.0/33", "", std::nullopt));
  EXPECT_FALSE(internal::make_segment("eth1", "L", "lan", "", std::nullopt));

  const std::vector<dc::Segment> segments{
      segment("eth1", "Server vendo", "10.0.10.0/24", "10.0.10.1", "10.0.10.100", "10.0.10.250",
              std::nullopt),
      segment("eth0.11", "Vendo 11", "10.0.11.0/24", "10.0.11.1", "10.0.11.100", "10.0.11.250",
              11)};
  const struct {
    std::optional<std::string_view> ip;
    const dc::Segment* found;
  } lookups[] = {
      {" 10.0.10.255 ", &segments[0]},
      {"10.0.10.0", &segments[0]},
      {"10.0.11.9", &segments[1]},
      {"10.0.12.9", nullptr},
      {"", nullptr},
      {std::nullopt, nullptr},
      {"10.0.10", nullptr},
      {"fe80::1", nullptr},
      {"10.0.10.09", nullptr},
  };
  for (const auto& c : lookups) {
    EXPECT_EQ(internal::segment_for_ip(c.ip, segments), c.found) << c.ip.value_or("<none>");
  }
}

TEST_F(Segments, ReservationAddressCheck) {
  rv::insert_row(11);
  const struct {
    std::optional<std::string_view> ip;
    dc::ReservationCheck check;
    dc::ReservationCheck in_pool_allowed;
  } cases[] = {
      {"10.0.10.50", {true, ""}, {true, ""}},
      {"  10.0.10.50\t", {true, ""}, {true, ""}},
      {"10.0.10.1", {false, "res_ip_is_sbc"}, {false, "res_ip_is_sbc"}},
      {"10.0.11.1", {false, "res_ip_is_sbc"}, {false, "res_ip_is_sbc"}},
      {"10.0.10.100", {false, "res_ip_in_pool"}, {true, ""}},
      {"10.0.10.250", {false, "res_ip_in_pool"}, {true, ""}},
      {"10.0.10.251", {true, ""}, {true, ""}},
      {"10.0.11.77", {true, ""}, {true, ""}},
      {"10.0.11.150", {false, "res_ip_in_pool"}, {true, ""}},
      {"10.0.10.0", {false, "res_invalid_ip"}, {false, "res_invalid_ip"}},
      {"10.0.10.255", {false, "res_invalid_ip"}, {false, "res_invalid_ip"}},
      {"10.0.11.0", {false, "res_invalid_ip"}, {false, "res_invalid_ip"}},
      {" 10.0.11.255", {false, "res_invalid_ip"}, {false, "res_invalid_ip"}},
      {"10.0.10.254", {true, ""}, {true, ""}},
      {"192.168.1.5", {false, "res_invalid_ip"}, {false, "res_invalid_ip"}},
      {"", {false, "res_invalid_ip"}, {false, "res_invalid_ip"}},
      {std::nullopt, {false, "res_invalid_ip"}, {false, "res_invalid_ip"}},
      {"10.0.10.256", {false, "res_invalid_ip"}, {false, "res_invalid_ip"}},
      {"010.0.10.50", {false, "res_invalid_ip"}, {false, "res_invalid_ip"}},
  };
  for (const auto& c : cases) {
    const std::string shown(c.ip.value_or("<none>"));
    EXPECT_EQ(dc::validate_reservation_ip(c.ip), c.check) << shown;
    EXPECT_EQ(dc::validate_reservation_ip(c.ip, true), c.in_pool_allowed) << shown;
  }

  rv::delete_row(11);
  EXPECT_EQ(dc::validate_reservation_ip("10.0.11.77"),
            (dc::ReservationCheck{false, "res_invalid_ip"}));
  EXPECT_EQ(dc::validate_reservation_ip("10.0.11.1"),
            (dc::ReservationCheck{false, "res_invalid_ip"}));
}
