// What the network page reads: the VLAN owners, the LAN blocks, the segment rows and the page
// context, against the real database and the sandbox's interfaces; and that a block whose
// read failed shows as unreadable rather than as a fallback.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "admin/frame/kbps_display.hpp"
#include "admin/network/lan_summaries.hpp"
#include "admin/network/page.hpp"
#include "admin/network/segments.hpp"
#include "admin/network/vlan_ownership.hpp"
#include "common/lan/dnsmasq_render.hpp"
#include "common/lan/lan_guard.hpp"
#include "network_fixture.hpp"

namespace lan = taluvex::admin::lan;
namespace net = taluvex::admin::network;
namespace vlans = taluvex::admin::vlans;
namespace rv = taluvex::remote_vendos;
using taluvex::admin::kbps_display;
using taluvex::admin::KbpsDisplay;
using taluvex::testing::add_link;
using taluvex::testing::DatabaseAway;
using taluvex::testing::put_config;
using taluvex::testing::remove_link;
using taluvex::testing::run_ok;
using taluvex::testing::write_file;

namespace {

using Label = std::optional<std::string>;

// Builds box state piece by piece (stored settings, links, neighbour entries, a lease file,
// pending LAN changes) and checks what the network page's read functions make of it. The tests
// change one input and call the same function again, so they also show that a summary is a
// snapshot taken at the call. Where a read can fail, the tests hold DatabaseAway and expect an
// exception, an unreadable marker or an empty optional, which stay distinct from a good read that
// found nothing. The kbps table at the end of the block tests is pure conversion and runs without
// the fixture.
class Summaries : public taluvex::testing::NetworkBox {
 protected:
  // Clean-up sits here because a failed ASSERT leaves the test body early but TearDown still runs.
  // The variable belongs to the whole process and would otherwise reach later tests. It runs after
  // tests that never made these links too, so remove_link is also called for absent ones.
  void TearDown() override {
    unsetenv("TALUVEX_ADMIN_PORT");
    for (const char* link : {"eth0.12", "eth0.20"}) remove_link(link);
    NetworkBox::TearDown();
  }
};

}  // namespace

TEST_F(Summaries, VlanOwners) {
  // The LAN starts on the untagged port eth1, so no VLAN id belongs to it; id 10 is refused all
  // the same, under its own reserved label.
  EXPECT_EQ(vlans::mgmt_vlan_id(), std::nullopt);
  EXPECT_EQ(vlans::vlan_conflict_label(10), Label(vlans::RESERVED_MANAGEMENT));
  EXPECT_EQ(vlans::vlan_conflict_label(42), std::nullopt);
  // Nothing has been stored for PPPoE yet, so 100 is taken by the default setting alone.
  EXPECT_EQ(vlans::vlan_conflict_label(100), Label("the PPPoE segment"));

  // A sub-vendo and PPPoE on one id: the sub-vendo first, PPPoE when sub-vendos are skipped.
  rv::insert_row(12);
  put_config("pppoe_vlan_id", "12");
  EXPECT_EQ(vlans::vlan_conflict_label(12), Label("sub-vendo 12"));
  // The second flag skips sub-vendos and the first skips PPPoE: with only the second set, id 12
  // falls through to PPPoE, and with both set it has no owner.
  EXPECT_EQ(vlans::vlan_conflict_label(12, false, true), Label("the PPPoE segment"));
  EXPECT_EQ(vlans::vlan_conflict_label(12, true, true), std::nullopt);
  put_config("pppoe_vlan_id", "not a number");  // reads as the default, 100
  // With PPPoE back on 100 and sub-vendos skipped, nothing claims 12 any more.
  EXPECT_EQ(vlans::vlan_conflict_label(12, false, true), std::nullopt);

  // eth1 configured but missing: the LAN runs on the fallback eth0.10.
  remove_link("eth1");
  EXPECT_EQ(vlans::mgmt_vlan_id(), 10);
  // The same id now gets a different label: it is the LAN actually in use, no longer just a
  // reserved number.
  EXPECT_EQ(vlans::vlan_conflict_label(10), Label("the management LAN"));
  add_link("eth1");

  // The LAN on eth0.20 owns 20 whatever the flags.
  add_link("eth0.20");
  put_config("lan_iface", "eth0.20");
  EXPECT_EQ(vlans::mgmt_vlan_id(), 20);
  // Both flags are set, the pair that left 12 without an owner above, yet the LAN still claims its
  // id.
  EXPECT_EQ(vlans::vlan_conflict_label(20, true, true), Label("the management LAN"));

  // Kept to the end of the test, because the database stays away until this object goes out of
  // scope.
  DatabaseAway away;
  // A failed read must throw: an empty result means the id is free, and a caller could then hand
  // out a VLAN that is in use.
  EXPECT_THROW(vlans::vlan_conflict_label(42), vlans::OwnershipReadError);
}

TEST_F(Summaries, LanSubnetAndPortBlocksWithAndWithoutAPendingChange) {
  // An unusual port, so that the summary and the URL below can only show it by reading the
  // variable.
  setenv("TALUVEX_ADMIN_PORT", "8181", 1);
  lan::LanSubnetSummary subnet = lan::lan_subnet_summary();
  EXPECT_TRUE(subnet.readable);
  EXPECT_EQ(subnet.subnet, "10.0.10.0/24");
  EXPECT_EQ(subnet.sbc_ip, "10.0.10.1");
  EXPECT_EQ(subnet.admin_port, 8181);
  EXPECT_EQ(subnet.confirm_window_minutes, 5);
  EXPECT_FALSE(subnet.pending);

  // Called with two values, create records a subnet change with the default window: 5 minutes,
  // seen below as 300 seconds remaining.
  taluvex::lan_guard::create("10.0.10.0/24", "192.168.50.0/24");
  subnet = lan::lan_subnet_summary();
  // ASSERT rather than EXPECT, since the next lines dereference the optional.
  ASSERT_TRUE(subnet.pending);
  EXPECT_EQ(subnet.pending->new_sbc_ip, "192.168.50.1");
  EXPECT_EQ(subnet.pending->new_admin_url, "http://192.168.50.1:8181/network");
  EXPECT_EQ(subnet.pending->seconds_remaining, 300);
  // A pending subnet change belongs to the subnet block only; the ports block does not report it.
  EXPECT_FALSE(lan::interfaces_summary().pending);

  // This second change takes the place of the subnet change: the summary read next has eth1 as its
  // old value.
  taluvex::lan_guard::create("eth1", "eth2", 300, taluvex::lan_guard::KIND_IFACE);
  subnet = lan::lan_subnet_summary();
  ASSERT_TRUE(subnet.pending);
  EXPECT_EQ(subnet.pending->old_value, "eth1");
  // The new value is a port name, not a subnet, so no address or URL can be derived from it and
  // both stay empty.
  EXPECT_EQ(subnet.pending->new_sbc_ip, "");
  EXPECT_EQ(subnet.pending->new_admin_url, "");
  const lan::InterfacesSummary ports = lan::interfaces_summary();
  ASSERT_TRUE(ports.pending);
  EXPECT_EQ(ports.pending->new_value, "eth2");

  // Every port present but the WAN, the veths' peers too; the fallback though it is missing.
  EXPECT_EQ(ports.candidates,
            (std::vector<std::string>{"eth0.10", "eth0p", "eth1", "eth1p", "eth2", "eth2p"}));
  EXPECT_EQ(ports.intent, "eth1");
  // intent is the configured port and effective the one in use; degraded is false while the two
  // agree.
  EXPECT_EQ(ports.effective, "eth1");
  EXPECT_FALSE(ports.degraded);
  EXPECT_EQ(ports.mgmt_vlan_iface, "eth0.10");
  ASSERT_FALSE(ports.list.empty());
  // The full list does include the WAN port, marked by its role; only the candidates leave it out.
  EXPECT_EQ(ports.list.front().name, "eth0");
  EXPECT_EQ(ports.list.front().role, "wan");
}

// Here the configured port does not exist. It must stay among the choices, or the picker could not
// show the stored setting.
TEST_F(Summaries, PortPickerOffersAMissingConfiguredPortAndSurvivesNoEnumeration) {
  put_config("lan_iface", "eth3");
  lan::InterfacesSummary ports = lan::interfaces_summary();
  EXPECT_EQ(ports.candidates, (std::vector<std::string>{"eth0.10", "eth0p", "eth1", "eth1p",
                                                        "eth2", "eth2p", "eth3"}));
  EXPECT_TRUE(ports.degraded);
  EXPECT_EQ(ports.effective, "eth0.10");
  // The absent eth3 still gets an entry at the end of the list, with a carrier text that says why
  // it is not used.
  EXPECT_EQ(ports.list.back().carrier, "missing");

  // The argument replaces the place where interfaces are enumerated. With nothing found there, the
  // candidates shrink to the fallback and the configured port, the two names known without
  // looking.
  ports = lan::interfaces_summary("/nonexistent");
  EXPECT_TRUE(ports.list.empty());
  EXPECT_EQ(ports.candidates, (std::vector<std::string>{"eth0.10", "eth3"}));
}

TEST_F(Summaries, DnsBlock) {
  const std::vector<std::tuple<std::string, std::string, std::string, std::vector<std::string>>>
      cases = {
          {"8.8.8.8,8.8.4.4", "8.8.8.8, 8.8.4.4", "google", {"8.8.8.8", "8.8.4.4"}},
          {"8.8.4.4, 8.8.8.8", "8.8.4.4, 8.8.8.8", "custom", {"8.8.4.4", "8.8.8.8"}},
          {" 1.1.1.1 ,, 9.9.9.9 ", "1.1.1.1, 9.9.9.9", "custom", {"1.1.1.1", "9.9.9.9"}},
          {"", "8.8.8.8, 8.8.4.4", "google", {"8.8.8.8", "8.8.4.4"}},
      };
  for (const auto& [stored, value, preset, ips] : cases) {
    put_config("lan_dns_upstream", stored);
    const lan::LanDnsSummary dns = lan::lan_dns_summary();
    EXPECT_EQ(dns.value, value) << stored;
    EXPECT_EQ(dns.preset, preset) << stored;
    EXPECT_EQ(dns.ips, ips) << stored;
    EXPECT_EQ(dns.is_custom, preset == "custom") << stored;
  }
}

TEST_F(Summaries, DhcpBlockCountsTheLeasesInsideThePool) {
  lan::LanDhcpSummary dhcp = lan::lan_dhcp_summary();
  EXPECT_EQ(dhcp.start, "10.0.10.100");
  EXPECT_EQ(dhcp.end, "10.0.10.250");
  // Both ends count: 250 - 100 + 1 = 151.
  EXPECT_EQ(dhcp.size, 151);
  EXPECT_EQ(dhcp.used, 0);  // no lease file
  EXPECT_EQ(dhcp.lease_hours, "12");

  write_file(taluvex::dnsmasq_render::LEASE_FILE,
             "duid 00:01\n"
             "1 aa:bb:cc:dd:ee:01 10.0.10.99 a *\n"
             "1 aa:bb:cc:dd:ee:02 10.0.10.100 b *\n"
             "1 aa:bb:cc:dd:ee:03 10.0.10.250 c *\n"
             "1 aa:bb:cc:dd:ee:04\n"
             "1 aa:bb:cc:dd:ee:05 printer d *\n"
             "1 aa:bb:cc:dd:ee:03 10.0.10.250 c *\n");
  // The count is of lines, not of distinct devices: .100 counts once and .250 twice because its
  // line is repeated. The address .99 lies just below the pool, and the duid line, the cut-off
  // line and the one with a name for an address are passed over without an error.
  EXPECT_EQ(lan::lan_dhcp_summary().used, 3);

  put_config("lan_dhcp_pool_start", "10.0.10.200");
  put_config("lan_dhcp_pool_end", "10.0.10.150");
  dhcp = lan::lan_dhcp_summary();
  // Start after end would give 150 - 200 + 1 = -49; the size is held at 0 instead.
  EXPECT_EQ(dhcp.size, 0);
  EXPECT_EQ(dhcp.used, 0);
}

TEST_F(Summaries, BlocksWhoseReadFailedAreUnreadable) {
  // Each block has its own read, so each is checked for its own way of reporting the failure, all
  // under one outage.
  DatabaseAway away;
  EXPECT_FALSE(lan::lan_subnet_summary().readable);
  EXPECT_EQ(lan::lan_subnet_summary().subnet, lan::UNREADABLE);
  EXPECT_FALSE(lan::lan_dns_summary().readable);
  EXPECT_EQ(lan::lan_dhcp_summary().start, lan::UNREADABLE);
  EXPECT_FALSE(lan::interfaces_summary().readable);
  // An empty optional, as opposed to the empty list that a readable box without segments gives.
  EXPECT_FALSE(net::segment_rows());
  const nlohmann::json context = net::page_context();
  EXPECT_EQ(context["primary_subnet"], lan::UNREADABLE);
  // The page context is still built during the outage, and this flag lets the page tell unreadable
  // segments from none.
  EXPECT_EQ(context["segments_readable"], false);
  EXPECT_EQ(context["rosapi_user"], lan::UNREADABLE);
}

// Only non-zero whole multiples of 1000 become mbps: 5000 is 5 mbps, 1500 stays 1500 kbps and 0
// stays in kbps. A fraction is cut, so 2500.9 gives 2500; numeric text is parsed, and other text
// or no value counts as 0.
TEST(KbpsDisplay, Table) {
  const std::vector<std::tuple<taluvex::settings_store::RawValue, KbpsDisplay>> cases = {
      {std::int64_t{5000}, {5, "mbps"}},  {std::int64_t{1500}, {1500, "kbps"}},
      {std::int64_t{64}, {64, "kbps"}},   {std::int64_t{1000}, {1, "mbps"}},
      {std::int64_t{0}, {0, "kbps"}},     {2500.9, {2500, "kbps"}},
      {std::string("2000"), {2, "mbps"}}, {std::string("fast"), {0, "kbps"}},
      {std::monostate{}, {0, "kbps"}},
  };
  for (const auto& [raw, shown] : cases) EXPECT_EQ(kbps_display(raw), shown);
}

TEST_F(Summaries, SegmentRows) {
  EXPECT_EQ(net::segment_rows()->size(), 0u);

  rv::insert_row(12);
  rv::insert_row(14);
  // Two of the four caps get overrides: 1500 is usable, 10 is out of range, and the two nullopt
  // leave theirs to the global settings.
  rv::set_bandwidth(14, 1500, 10, std::nullopt, std::nullopt);
  rv::set_pool(14, 20, 40);
  rv::set_centralize_vouchers(14, true);
  put_config("portal_bandwidth_total_wan_up_kbps", "2500");
  // Two devices online on VLAN 12 and one gone from its neighbour table; one on the LAN.
  add_link("eth0.12");
  // The link state set here is also what the iface_state check on VLAN 12 reads further down.
  run_ok({"ip", "link", "set", "eth0.12", "up"});
  run_ok({"ip", "addr", "add", "10.0.12.1/24", "dev", "eth0.12"});
  for (const char* host : {"10.0.12.50", "10.0.12.51"}) {
    // Adding 8 skips the characters of "10.0.12.", so host .50 gets a MAC ending in 50. A
    // permanent entry needs no real device to answer and does not age out during the test.
    run_ok({"ip", "neigh", "replace", host, "lladdr", std::string("02:00:00:00:12:") + (host + 8),
            "dev", "eth0.12", "nud", "permanent"});
  }
  run_ok({"ip", "neigh", "replace", "10.0.10.50", "lladdr", "02:00:00:00:10:50", "dev", "eth1",
          "nud", "permanent"});
  // A lease without a neighbour entry. If leases counted as presence, VLAN 12 would show 3 online,
  // not 2.
  write_file(taluvex::dnsmasq_render::LEASE_FILE, "1900000000 02:00:00:00:12:99 10.0.12.99 x *\n");

  const std::vector<net::SegmentRow> rows = *net::segment_rows();
  ASSERT_EQ(rows.size(), 2u);
  const net::SegmentRow& plain = rows[0];
  EXPECT_EQ(plain.vlan, 12);
  EXPECT_EQ(plain.subnet, "10.0.12.0/24");
  EXPECT_EQ(plain.gateway, "10.0.12.1");
  EXPECT_EQ(plain.iface, "eth0.12");
  EXPECT_EQ(plain.pool_start, "10.0.12.100");
  EXPECT_EQ(plain.pool_end, "10.0.12.250");
  EXPECT_EQ(plain.pool_start_octet, 100);
  EXPECT_EQ(plain.pool_end_octet, 250);
  EXPECT_EQ(plain.online, 2);
  // Devices seen on the segment, none of which need be paying: the card says devices.
  EXPECT_EQ(net::page_context()["segments"][0]["online_text"], "2 devices");
  const std::array<KbpsDisplay, 4> globals = {KbpsDisplay{5, "mbps"}, KbpsDisplay{2, "mbps"},
                                              KbpsDisplay{50, "mbps"}, KbpsDisplay{2500, "kbps"}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_FALSE(plain.bw[i].custom);
    EXPECT_FALSE(plain.bw[i].override_kbps);
    // Without an override each cap equals its global. The last one is the 2500 stored above, which
    // stays in kbps because it is no multiple of 1000.
    EXPECT_EQ(plain.bw[i].effective, globals[i]);
  }
  EXPECT_FALSE(plain.centralize_vouchers);

  const net::SegmentRow& tuned = rows[1];
  // VLAN 14 has no interface yet, so its count is 0 and the row is still complete.
  EXPECT_EQ(tuned.online, 0);
  EXPECT_EQ(tuned.pool_start_octet, 20);
  EXPECT_EQ(tuned.pool_end, "10.0.14.40");
  EXPECT_TRUE(tuned.bw[0].custom);
  EXPECT_EQ(tuned.bw[0].override_kbps, (KbpsDisplay{1500, "kbps"}));
  EXPECT_EQ(tuned.bw[0].effective, (KbpsDisplay{1500, "kbps"}));
  // An override out of range is shown as stored, and the global cap applies.
  EXPECT_TRUE(tuned.bw[1].custom);
  EXPECT_EQ(tuned.bw[1].override_kbps, (KbpsDisplay{10, "kbps"}));
  EXPECT_EQ(tuned.bw[1].effective, (KbpsDisplay{2, "mbps"}));
  EXPECT_TRUE(tuned.centralize_vouchers);

  const nlohmann::json row = net::to_json(tuned);
  EXPECT_EQ(row["bw"]["per_client_down_kbps"],
            (nlohmann::json{{"custom", true},
                            {"effective", {{"value", 1500}, {"unit", "kbps"}, {"mbps", false}}},
                            {"override", {{"value", 1500}, {"unit", "kbps"}, {"mbps", false}}}}));
  // A cap without an override is written as a null under its key. The key has to be there: reading
  // an absent key from a const json object is not allowed.
  EXPECT_EQ(row["bw"]["total_down_kbps"]["override"], nullptr);

  // Each row's interface as the kernel shows it at this read: VLAN 14's is missing, then there
  // but down; VLAN 12's is up.
  EXPECT_EQ(plain.iface_state, net::IfaceState::up);
  EXPECT_EQ(net::to_json(plain)["iface_up"], true);
  EXPECT_EQ(tuned.iface_state, net::IfaceState::missing);
  EXPECT_EQ(row["iface_state"], "missing");
  EXPECT_EQ(row["iface_up"], false);
  add_link("eth0.14");
  // The rows are read again because tuned is a snapshot from before the link existed and would
  // still say missing.
  EXPECT_EQ((*net::segment_rows())[1].iface_state, net::IfaceState::down);
}

// The password may leave by one route only, the explicit reveal, and that route leaves an audit
// entry.
TEST_F(Summaries, PageContextHoldsNoPassword) {
  put_config("rosapi_pass", "s3cret-pass");
  const nlohmann::json context = net::page_context();
  EXPECT_EQ(context["title"], "Network \u2014 Taluvex Admin");
  EXPECT_EQ(context["current_page"], "network");
  EXPECT_EQ(context["primary_subnet"], "10.0.10.0/24");
  EXPECT_EQ(context["rosapi_user"], "taluvex");
  EXPECT_EQ(context["segments"], nlohmann::json::array());
  EXPECT_EQ(context["data"]["lan_dhcp"]["size"], 151);
  // Searching the whole serialised context catches the password under any key and at any depth.
  EXPECT_EQ(context.dump().find("s3cret-pass"), std::string::npos);

  EXPECT_EQ(net::reveal_rosapi_password({"10.0.10.50"}), "s3cret-pass");
  // Exactly one entry: the reveal is audited, while building the page context above added nothing.
  EXPECT_EQ(taluvex::testing::audit_actions(),
            std::vector<std::string>{"network.api-credentials.reveal"});
}
