// Client identity and segment lookups over the kernel's neighbour table and a real state
// database: which interface a client's neighbour entry is asked on, the segment gates, and
// the neighbour listing the rebuild locates devices with.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/base/log.hpp"
#include "common/lan/remote_vendos.hpp"
#include "portal/identity.hpp"
#include "portal_fixture.hpp"
#include "support.hpp"

namespace portal = taluvex::portal;
namespace rv = taluvex::remote_vendos;
using portal::testing::NeighbourTable;
using taluvex::testing::ScopedVeth;

namespace {

// One entry as ip -j neigh show prints it.
std::string entry(const std::string& dst, const std::string& lladdr, const std::string& state) {
  // The dev is a fixed "x", so no expected result can hang on it: the interface an entry belongs
  // to is the one it is registered under in NeighbourTable. An empty lladdr drops the key
  // altogether, which is how FAILED and INCOMPLETE entries are written below.
  std::string e = "{\"dst\":\"" + dst + "\",\"dev\":\"x\"";
  if (!lladdr.empty()) e += ",\"lladdr\":\"" + lladdr + "\"";
  return e + ",\"state\":[\"" + state + "\"]}";
}

// The comma goes before each entry but the first, so an empty list still gives valid JSON, "[]".
std::string table(const std::vector<std::string>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
  return out + "]";
}

class Identity : public ::testing::Test {
 protected:
  // A fresh database for each test keeps the segment rows and the renamed or dropped tables of one
  // test out of the next. A failed log setup is fatal here, so the test body does not run on it.
  void SetUp() override {
    ASSERT_TRUE(taluvex::log::setup());
    taluvex::testing::fresh_db();
  }
};

}  // namespace

// Each address is also on eth1 with another MAC: only the client's own interface answers.
TEST_F(Identity, MacLookupAsksTheClientsOwnInterface) {
  ScopedVeth eth1("eth1");
  NeighbourTable ip;
  ip.neighbours("eth1",
                table({entry("10.0.10.57", "AA:BB:CC:00:00:57", "STALE"),
                       entry("192.168.50.23", "aa:bb:cc:00:50:23", "REACHABLE"),
                       entry("10.0.255.4", "aa:bb:cc:00:ff:04", "DELAY"),
                       entry("10.0.10.60", "", "FAILED"), entry("10.0.10.61", "", "INCOMPLETE"),
                       entry("10.0.10.62", "aa:bb:cc:00:00:62", "NOARP"),
                       entry("10.0.12.140", "aa:bb:cc:99:99:99", "STALE"),
                       entry("10.0.100.23", "aa:bb:cc:99:99:99", "STALE")}));
  ip.neighbours("eth0.12", table({entry("10.0.12.140", "aa:bb:cc:00:12:40", "PROBE")}));
  ip.neighbours("eth0.100", table({entry("10.0.100.23", "aa:bb:cc:01:00:23", "REACHABLE")}));
  ip.neighbours("eth0.254", table({entry("10.0.254.9", "aa:bb:cc:02:54:09", "REACHABLE")}));

  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"unknown", std::nullopt},
      {"", std::nullopt},
      {"10.0.10.57", "aa:bb:cc:00:00:57"},
      {"192.168.50.23", "aa:bb:cc:00:50:23"},
      {"10.0.255.4", "aa:bb:cc:00:ff:04"},
      {"10.0.10.60", std::nullopt},
      {"10.0.10.61", std::nullopt},
      {"10.0.10.62", std::nullopt},
      {"10.0.12.140", "aa:bb:cc:00:12:40"},
      {"10.0.100.23", "aa:bb:cc:01:00:23"},
      {"10.0.254.9", "aa:bb:cc:02:54:09"},
  };
  for (const auto& [address, mac] : cases) EXPECT_EQ(portal::mac_for_ip(address), mac) << address;
}

// The absence of a ScopedVeth is the setup here: creating eth1 would send the lookup there, where
// no neighbours are listed.
TEST_F(Identity, PrimaryLanLookupsFallBackToTheManagementVlanWhenEth1IsMissing) {
  NeighbourTable ip;
  ip.neighbours("eth0.10", table({entry("10.0.10.57", "aa:bb:cc:00:00:57", "REACHABLE")}));
  EXPECT_EQ(portal::mac_for_ip("10.0.10.57"), "aa:bb:cc:00:00:57");
  EXPECT_EQ(portal::client_iface("10.0.10.57"), "eth0.10");
}

// A changed entry does not change a client's MAC: it was looked up once.
TEST_F(Identity, ClientRecordLooksItsMacUpOnce) {
  ScopedVeth eth1("eth1");
  NeighbourTable ip;
  ip.neighbours("eth1", table({entry("10.0.10.57", "aa:bb:cc:00:00:57", "REACHABLE")}));
  portal::Client client("10.0.10.57");
  EXPECT_EQ(client.mac(), "aa:bb:cc:00:00:57");
  // Setting eth1 again replaces its earlier table, so the new Client two lines down reads 58 while
  // the existing one keeps 57.
  ip.neighbours("eth1", table({entry("10.0.10.57", "aa:bb:cc:00:00:58", "REACHABLE")}));
  EXPECT_EQ(client.mac(), "aa:bb:cc:00:00:57");
  EXPECT_EQ(portal::Client("10.0.10.57").mac(), "aa:bb:cc:00:00:58");

  portal::Client nobody("unknown");
  EXPECT_FALSE(nobody.has_address());
  EXPECT_EQ(nobody.mac(), std::nullopt);
}

TEST_F(Identity, SegmentGates) {
  rv::insert_row(12);
  taluvex::testing::record_board(12, "10.0.12.2");
  struct Case {
    std::string ip;
    bool on_sub_vendo;
    bool central_pool;
    std::optional<std::int64_t> vlan;
    std::optional<std::string> esp;
  };
  const std::vector<Case> isolated = {
      {"unknown", false, true, std::nullopt, std::nullopt},
      {"", false, true, std::nullopt, std::nullopt},
      {"10.0.10.57", false, true, std::nullopt, std::nullopt},
      {"192.168.50.23", false, true, std::nullopt, std::nullopt},
      {"10.0.12.140", true, false, 12, "10.0.12.2"},
      {"10.0.100.23", false, true, 100, std::nullopt},
  };
  for (const Case& c : isolated) {
    EXPECT_EQ(portal::client_on_sub_vendo(c.ip), c.on_sub_vendo) << c.ip;
    EXPECT_EQ(portal::can_use_central_pool(c.ip), c.central_pool) << c.ip;
    EXPECT_EQ(portal::esp_for_client(c.ip), std::make_pair(c.vlan, c.esp)) << c.ip;
  }
  // The row alone shut segment 12 out of the pool; this flag lets it in, and the pool is asked
  // again for the same address.
  rv::set_centralize_vouchers(12, true);
  EXPECT_TRUE(portal::can_use_central_pool("10.0.12.140"));
}

TEST_F(Identity, AnUnreadableSegmentRegistryClosesTheCentralPool) {
  rv::insert_row(12);
  // Centralizing first means a readable registry would answer true, so the false below can come
  // only from the failed read.
  rv::set_centralize_vouchers(12, true);
  taluvex::testing::exec_sql("ALTER TABLE remote_vendos RENAME TO remote_vendos_old");
  // The capture must exist before the lookup that logs the failure.
  taluvex::testing::LogCapture logs;
  EXPECT_FALSE(portal::can_use_central_pool("10.0.12.140"));
  EXPECT_TRUE(logs.contains("central pool: segment 12 unreadable"));
  EXPECT_FALSE(portal::client_on_sub_vendo("10.0.12.140"));
  // No segment: nothing to read, the primary LAN always takes part.
  EXPECT_TRUE(portal::can_use_central_pool("10.0.10.57"));
}

TEST_F(Identity, NeighbourAddressesTakeEachMacsFirstIpv4EntryPrimaryLanFirst) {
  ScopedVeth eth1("eth1");
  rv::insert_row(15);
  rv::insert_row(12);
  NeighbourTable ip;
  ip.neighbours("eth1", table({entry("10.0.10.5", "aa:00:00:00:00:0a", "REACHABLE"),
                               entry("fe80::1", "aa:00:00:00:00:0c", "STALE"),
                               entry("10.0.10.6", "AA:00:00:00:00:0C", "STALE"),
                               entry("10.0.10.7", "", "FAILED")}));
  ip.neighbours("eth0.12", table({entry("10.0.12.7", "aa:00:00:00:00:0a", "REACHABLE"),
                                  entry("10.0.12.8", "aa:00:00:00:00:0b", "STALE")}));
  ip.neighbours("eth0.15", table({entry("10.0.15.9", "aa:00:00:00:00:0b", "REACHABLE"),
                                  entry("10.0.15.3", "aa:00:00:00:00:0d", "REACHABLE")}));

  const auto found = portal::addresses_by_mac();
  EXPECT_EQ(found,
            (std::unordered_map<std::string, std::string>{{"aa:00:00:00:00:0a", "10.0.10.5"},
                                                          {"aa:00:00:00:00:0c", "10.0.10.6"},
                                                          {"aa:00:00:00:00:0b", "10.0.12.8"},
                                                          {"aa:00:00:00:00:0d", "10.0.15.3"}}));
}

TEST_F(Identity, AnUnreadableRegistryLeavesThePrimaryLanListing) {
  ScopedVeth eth1("eth1");
  rv::insert_row(12);
  taluvex::testing::exec_sql("DROP TABLE remote_vendos");
  NeighbourTable ip;
  ip.neighbours("eth1", table({entry("10.0.10.5", "aa:00:00:00:00:0a", "REACHABLE")}));
  // This neighbour is present and reachable, yet must not be listed: without the registry the
  // segment is not known, and the failure must not cost the eth1 result either.
  ip.neighbours("eth0.12", table({entry("10.0.12.5", "aa:00:00:00:00:0b", "REACHABLE")}));
  EXPECT_EQ(portal::addresses_by_mac(),
            (std::unordered_map<std::string, std::string>{{"aa:00:00:00:00:0a", "10.0.10.5"}}));
}
