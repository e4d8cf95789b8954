// The device list over real sources: veths with kernel neighbour entries, a lease file at the
// production path, and reservations, vouchers and grants in a real state database.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fmt/format.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "census_fixture.hpp"
#include "common/access/guest_grants.hpp"
#include "common/base/command.hpp"
#include "common/base/json.hpp"
#include "common/base/log.hpp"
#include "common/census/device_census.hpp"
#include "common/census/device_census/internal.hpp"
#include "common/lan/address_reservations.hpp"
#include "common/lan/remote_vendos.hpp"
#include "support.hpp"

// Expected records are written with designated initializers, naming only what differs from
// a new record.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace dc = taluvex::device_census;
namespace internal = taluvex::device_census::internal;
namespace res = taluvex::address_reservations;
namespace rv = taluvex::remote_vendos;
using taluvex::testing::exec_sql;
using taluvex::testing::LogCapture;
using taluvex::testing::run_ok;
using taluvex::testing::write_file;

namespace taluvex::device_census {
// gtest finds this by the argument's namespace, so it must stand beside Device. An unset optional
// prints as -1, which is no VLAN or reservation id used here.
void PrintTo(const Device& d, std::ostream* os) {
  *os << "{" << d.mac << " ip=" << d.ip << " host=" << d.hostname << " label=" << d.label
      << " seg=" << d.segment << "/" << d.segment_iface << " vlan=" << d.vlan.value_or(-1)
      << " type=" << d.type << " res=" << d.reservation_id.value_or(-1)
      << " reserved_ip=" << d.reserved_ip << " current_ip=" << d.current_ip
      << " online=" << d.online << " diff=" << d.reserved_diff << " pin=" << d.can_pin
      << " voucher=" << d.voucher_code << "/" << d.voucher_status << " grant=" << d.grant_code
      << "/" << d.grant_minutes_remaining << " status=" << d.status << "}";
}
}  // namespace taluvex::device_census

namespace {

// Both ends are brought up because a veth has carrier only while its peer is up too.
void add_veth(const std::string& name, const std::string& peer) {
  run_ok({"ip", "link", "add", name, "type", "veth", "peer", "name", peer});
  run_ok({"ip", "link", "set", name, "up"});
  run_ok({"ip", "link", "set", peer, "up"});
}

// An empty MAC leaves out lladdr, as needed for failed and incomplete entries, which hold no link
// address.
void neigh(const std::string& ip, const std::string& mac, const std::string& dev,
           const std::string& state) {
  std::vector<std::string> argv{"ip", "neigh", "add", ip};
  if (!mac.empty()) argv.insert(argv.end(), {"lladdr", mac});
  argv.insert(argv.end(), {"dev", dev, "nud", state});
  run_ok(argv);
}

// The expiry, 2, is long past for every row. The device list still shows the active and paused
// ones, so it goes by the status column and not by the time.
void voucher(const std::string& code, const std::string& mac, const std::string& status) {
  exec_sql(
      "INSERT INTO vouchers(code, mac, minutes_total, validity_minutes, created_at, "
      "expires_at, status, source, paid_pesos, paid_coins) VALUES ('" +
      code + "', '" + mac + "', 60, 1440, 1, 2, '" + status + "', 'vend', 5, 1)");
}

// Times are in seconds, and a limit of 0 means no uptime limit. The name also makes the ros_id, so
// each grant in a test needs a name of its own.
void grant(const std::string& name, const std::string& mac, const std::string& status,
           std::int64_t limit_s, std::int64_t used_s, std::int64_t vlan = 11) {
  exec_sql(
      "INSERT INTO guest_grants(vlan, ros_id, name, mac, status, limit_uptime_s, used_s, "
      "created_at, updated_at) VALUES (" +
      std::to_string(vlan) + ", '*" + name + "', '" + name + "', '" + mac + "', '" + status +
      "', " + std::to_string(limit_s) + ", " + std::to_string(used_s) + ", 1, 1)");
}

// Gives each test an empty database with the reservation table, no lease file and none of the test
// links. Tests then add just the sources they need.
class DeviceList : public taluvex::testing::CensusTest {
 protected:
  void SetUp() override {
    // The base comes first: it makes the database in which res::init sets up its table.
    CensusTest::SetUp();
    res::init();
    // The lease file has a fixed path, so one written by an earlier test would be read here.
    // Removing a file that is absent is no error.
    std::filesystem::remove(internal::LEASE_FILE);
  }
  void TearDown() override {
    // A test makes only some of these links, so the result of each delete is not checked. Deleting
    // one end of a veth removes its peer and the neighbour entries on both, so the peers' names
    // are not needed.
    for (const char* dev : {"eth0", "eth1", "eth0.10", "eth0.11"}) {
      taluvex::command::run({"ip", "link", "delete", dev});
    }
  }
};

// A usable line has a numeric time, a MAC with colons, an address and a name; the client id may be
// absent, as for laptop. The duid line, the lines with two or three fields, the time "soon" and
// the MAC without colons are dropped. A "*" as name means none.
constexpr const char* LEASES =
    "duid 00:01:00:01:2c:5f:aa:bb:02:00:00:00:00:01\n"
    "1700000000 02:AA:00:00:00:04 10.0.10.123 * 01:02:aa:00:00:00:04\n"
    "1700000001 02:aa:00:00:00:02 10.0.10.150 camera 01:02:aa:00:00:00:02\n"
    "1700000002 02:aa:00:00:00:05 192.168.77.5 laptop\n"
    "1700000003 02:aa:00:00:00:06 10.0.11.130 tab-one *\n"
    "1700000004 02:aa:00:00:00:06 10.0.11.140 tab-two *\n"
    "1700000005 02:aa:00:00:00:08 10.0.10.9 caf\xe9-pc *\n"
    "1700000006 02:aa:00:00:00:09 10.0.12.30 <script>alert(1)</script> *\n"
    "1700000007 02:aa:00:00:00:0c not-an-address * *\n"
    "1700000008 02:aa:00:00:00:0d\n"
    "1700000009 02:aa:00:00:00:0e 10.0.10.200\n"
    "soon 02:aa:00:00:00:0f 10.0.10.201 x *\n"
    "1700000010 02aa0000000f 10.0.10.202 x *\n"
    "\n";

}  // namespace

TEST_F(DeviceList, LeaseFileLinesAndFailures) {
  {
    // This capture has a block of its own so that its line does not count against the second
    // capture below.
    LogCapture logs;
    EXPECT_TRUE(internal::parse_leases().empty());
    EXPECT_EQ(logs.lines(),
              std::vector<std::string>{
                  "lease file /var/lib/misc/dnsmasq.leases not found (no leases yet?)"});
  }
  write_file(internal::LEASE_FILE, LEASES);
  LogCapture logs;
  // Leases stay in file order, with the MAC in lower case and the invalid byte dropped from the
  // name. The parser neither merges the two leases of one MAC nor checks the address: both are
  // left to the device list.
  const std::vector<internal::Lease> expected{
      {"02:aa:00:00:00:04", "10.0.10.123", "", 1700000000},
      {"02:aa:00:00:00:02", "10.0.10.150", "camera", 1700000001},
      {"02:aa:00:00:00:05", "192.168.77.5", "laptop", 1700000002},
      {"02:aa:00:00:00:06", "10.0.11.130", "tab-one", 1700000003},
      {"02:aa:00:00:00:06", "10.0.11.140", "tab-two", 1700000004},
      {"02:aa:00:00:00:08", "10.0.10.9", "caf-pc", 1700000005},
      {"02:aa:00:00:00:09", "10.0.12.30", "<script>alert(1)</script>", 1700000006},
      {"02:aa:00:00:00:0c", "not-an-address", "", 1700000007},
  };
  EXPECT_EQ(internal::parse_leases(), expected);
  EXPECT_TRUE(logs.lines().empty());

  const taluvex::testing::TempDir dir;
  // A directory exists but cannot be read as a file, so this reaches the read failure and not the
  // "not found" case. The result is empty for both; only the log line differs.
  EXPECT_TRUE(internal::parse_leases(dir.path()).empty());
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"lease file parse failed: Is a directory"});
}

TEST_F(DeviceList, MergesEverySourceIntoOneSortedRecordPerMac) {
  // The rows go in with 12 before 11, so the segment order in the result cannot come from the
  // order of insertion.
  rv::insert_row(12);
  rv::insert_row(11);
  add_veth("eth1", "eth1p");
  add_veth("eth0.11", "v11p");
  neigh("10.0.10.99", "02:aa:00:00:00:03", "eth1", "reachable");
  neigh("10.0.10.123", "02:aa:00:00:00:04", "eth1", "stale");
  // An entry without a MAC cannot be tied to a device, so it adds no record.
  neigh("10.0.10.70", "", "eth1", "incomplete");
  neigh("fe80::aa", "02:aa:00:00:00:0b", "eth1", "reachable");  // IPv6: no device here
  // Known by this entry alone: the device takes its address from it, but with no lease or
  // reservation it has no type and cannot be pinned.
  neigh("10.0.11.70", "02:aa:00:00:00:07", "eth0.11", "permanent");
  // The WAN is no segment: its neighbours never show.
  add_veth("eth0", "wanp");
  neigh("192.0.2.1", "02:aa:00:00:00:ff", "eth0", "reachable");

  // The expected ids 1 to 4 follow the order of these calls. The blanks around the label are
  // trimmed.
  res::add("02:aa:00:00:00:01", "10.0.10.20", " Printer ");
  // With an empty label the record falls back to the lease's host name, camera. Its lease is at
  // .150 and not at the reserved .21, so reserved_diff is set and the leased address is the one
  // shown.
  res::add("02:aa:00:00:00:02", "10.0.10.21", "");
  res::add("02:aa:00:00:00:03", "10.0.10.22", "switch");
  // No eth0.12 link exists in this test; the segment and its interface name come from the registry
  // row for VLAN 12.
  res::add("02:aa:00:00:00:0a", "10.0.12.5", "ap");
  write_file(internal::LEASE_FILE, LEASES);
  // The MAC is in upper case here and must still match the record, whose MACs are in lower case.
  voucher("ACT1", "02:AA:00:00:00:04", "active");
  voucher("PAUSE1", "02:aa:00:00:00:06", "paused");
  // Neither an expired voucher nor an idle grant, such as G2 below, shows on its device.
  voucher("OLD1", "02:aa:00:00:00:01", "expired");
  // 3600 - 1500 leaves 2100 s, the 35 minutes expected. G3 has no limit, so its record carries the
  // code without a figure for the time left.
  grant("G1", "02:aa:00:00:00:07", "active", 3600, 1500);
  grant("G2", "02:aa:00:00:00:02", "idle", 3600, 0);
  grant("G3", "02:aa:00:00:00:0a", "active", 0, 120, 12);

  using D = dc::Device;
  const std::vector<D> expected{
      {.mac = "02:aa:00:00:00:08",
       .ip = "10.0.10.9",
       .hostname = "caf-pc",
       .label = "caf-pc",
       .segment = "Server vendo",
       .segment_iface = "eth1",
       .type = "dynamic",
       .current_ip = "10.0.10.9",
       .can_pin = true,
       .status = "offline"},
      {.mac = "02:aa:00:00:00:01",
       .ip = "10.0.10.20",
       .label = "Printer",
       .segment = "Server vendo",
       .segment_iface = "eth1",
       .type = "reserved",
       .reservation_id = 1,
       .reserved_ip = "10.0.10.20",
       .status = "offline"},
      {.mac = "02:aa:00:00:00:03",
       .ip = "10.0.10.22",
       .label = "switch",
       .segment = "Server vendo",
       .segment_iface = "eth1",
       .type = "reserved",
       .reservation_id = 3,
       .reserved_ip = "10.0.10.22",
       .online = true,
       .status = "online"},
      {.mac = "02:aa:00:00:00:04",
       .ip = "10.0.10.123",
       .segment = "Server vendo",
       .segment_iface = "eth1",
       .type = "dynamic",
       .current_ip = "10.0.10.123",
       .online = true,
       .can_pin = true,
       .voucher_code = "ACT1",
       .voucher_status = "active",
       .status = "online"},
      {.mac = "02:aa:00:00:00:02",
       .ip = "10.0.10.150",
       .hostname = "camera",
       .label = "camera",
       .segment = "Server vendo",
       .segment_iface = "eth1",
       .type = "reserved",
       .reservation_id = 2,
       .reserved_ip = "10.0.10.21",
       .current_ip = "10.0.10.150",
       .reserved_diff = true,
       .status = "offline"},
      {.mac = "02:aa:00:00:00:07",
       .ip = "10.0.11.70",
       .segment = "Vendo 11",
       .segment_iface = "eth0.11",
       .vlan = 11,
       .online = true,
       .grant_code = "G1",
       .grant_minutes_remaining = 35,
       .status = "online"},
      {.mac = "02:aa:00:00:00:06",
       .ip = "10.0.11.140",
       .hostname = "tab-one",
       .label = "tab-one",
       .segment = "Vendo 11",
       .segment_iface = "eth0.11",
       .vlan = 11,
       .type = "dynamic",
       .current_ip = "10.0.11.140",
       .can_pin = true,
       .voucher_code = "PAUSE1",
       .voucher_status = "paused",
       .status = "offline"},
      {.mac = "02:aa:00:00:00:0a",
       .ip = "10.0.12.5",
       .label = "ap",
       .segment = "Vendo 12",
       .segment_iface = "eth0.12",
       .vlan = 12,
       .type = "reserved",
       .reservation_id = 4,
       .reserved_ip = "10.0.12.5",
       .grant_code = "G3",
       .status = "offline"},
      {.mac = "02:aa:00:00:00:09",
       .ip = "10.0.12.30",
       .hostname = "<script>alert(1)</script>",
       .label = "<script>alert(1)</script>",
       .segment = "Vendo 12",
       .segment_iface = "eth0.12",
       .vlan = 12,
       .type = "dynamic",
       .current_ip = "10.0.12.30",
       .can_pin = true,
       .status = "offline"},
      // In no segment: no IPv4 address first.
      {.mac = "02:aa:00:00:00:0c",
       .ip = "not-an-address",
       .type = "dynamic",
       .current_ip = "not-an-address",
       .status = "offline"},
      {.mac = "02:aa:00:00:00:05",
       .ip = "192.168.77.5",
       .hostname = "laptop",
       .label = "laptop",
       .type = "dynamic",
       .current_ip = "192.168.77.5",
       .status = "offline"},
  };
  const std::vector<D> devices = dc::list_devices();
  EXPECT_EQ(devices, expected);

  // Everything a page would show is valid UTF-8, so writing it as JSON cannot throw.
  for (const D& d : devices) {
    // dump throws on text that is not valid UTF-8, so the byte dropped from caf-pc matters here:
    // left in, it would fail the page and not just one name.
    EXPECT_NO_THROW(nlohmann::json({d.mac, d.ip, d.hostname, d.label}).dump()) << d.mac;
  }

  // Without the vouchers table only the voucher fields go, with one line saying why.
  exec_sql("DROP TABLE vouchers");
  // Started after the first listing, so that the counts below cover only the one made without the
  // table.
  LogCapture logs;
  std::vector<D> without_vouchers = expected;
  for (D& d : without_vouchers) d.voucher_code = d.voucher_status = "";
  EXPECT_EQ(dc::list_devices(), without_vouchers);
  EXPECT_EQ(logs.count("voucher map for /network failed: "), 1u);
  // The total as well as the match is checked: the other sources must stay silent when the voucher
  // table is gone.
  EXPECT_EQ(logs.lines().size(), 1u);
}

// A device is online only by an entry it answered from: a NOARP entry (a static one that is
// never checked), a FAILED or an INCOMPLETE one leaves it offline, and a device known only
// by such an entry is not listed at all.
TEST_F(DeviceList, OnlineByNeighbourState) {
  add_veth("eth1", "eth1p");
  const struct {
    const char* nud;
    bool keeps_mac;  // the kernel keeps no MAC on a failed or incomplete entry
    const char* status;
  } cases[] = {
      {"stale", true, "online"},  {"permanent", true, "online"}, {"reachable", true, "online"},
      {"noarp", true, "offline"}, {"failed", false, "offline"},  {"incomplete", false, "offline"},
  };
  // Case i gets its own MAC and address, so case 5 is 02:cc:00:00:00:05 at 10.0.10.25.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string mac = fmt::format("02:cc:00:00:00:{:02x}", i);
    const std::string ip = fmt::format("10.0.10.{}", 20 + i);
    // The reservation keeps a device listed even when its entry does not count, and its label
    // carries the state's name to the comparison below.
    res::add(mac, ip, cases[i].nud);
    neigh(ip, cases[i].keeps_mac ? mac : "", "eth1", cases[i].nud);
  }
  // This one has no reservation. If it were listed, it would add a key that the expected map
  // lacks.
  neigh("10.0.10.40", "02:cc:00:00:00:40", "eth1", "noarp");

  std::map<std::string, std::string> expected, status;
  for (const auto& c : cases) expected[c.nud] = c.status;
  for (const dc::Device& d : dc::list_devices()) status[d.label] = d.status;
  // Comparing whole maps finds a missing or an extra device as well as a wrong status.
  EXPECT_EQ(status, expected);
}

TEST_F(DeviceList, NothingToListGivesAnEmptyList) {
  LogCapture logs;
  EXPECT_TRUE(dc::list_devices().empty());
  // With no segments, reservations or neighbours, the absent lease file is the only source that
  // logs.
  EXPECT_EQ(logs.lines(),
            std::vector<std::string>{
                "lease file /var/lib/misc/dnsmasq.leases not found (no leases yet?)"});
}

TEST_F(DeviceList, PrimaryLanServedOnTheFallbackInterface) {
  // eth1 is configured but missing: the LAN is served on the management VLAN.
  rv::insert_row(11);
  add_veth("eth0.10", "mgmtp");
  add_veth("eth0.11", "v11p");
  // Added with .50 before .7, so the expected order can only come from sorting by address.
  neigh("10.0.10.50", "02:bb:00:00:00:01", "eth0.10", "reachable");
  neigh("10.0.10.7", "02:bb:00:00:00:02", "eth0.10", "stale");
  neigh("10.0.11.5", "02:bb:00:00:00:03", "eth0.11", "reachable");

  const auto devices = dc::list_devices();
  // Ends the test on a wrong size, because the loop below indexes order by the position in
  // devices.
  ASSERT_EQ(devices.size(), 3u);
  const struct {
    const char* mac;
    const char* iface;
    const char* segment;
  } order[] = {{"02:bb:00:00:00:02", "eth0.10", "Server vendo"},
               {"02:bb:00:00:00:01", "eth0.10", "Server vendo"},
               {"02:bb:00:00:00:03", "eth0.11", "Vendo 11"}};
  for (std::size_t i = 0; i < devices.size(); ++i) {
    EXPECT_EQ(devices[i].mac, order[i].mac);
    EXPECT_EQ(devices[i].segment_iface, order[i].iface);
    EXPECT_EQ(devices[i].segment, order[i].segment);
    EXPECT_EQ(devices[i].status, "online");
  }
  // The primary LAN has no VLAN number in its records, even when its interface is called eth0.10.
  EXPECT_FALSE(devices[0].vlan);
}

TEST(DeviceSortKey, RanksSegmentsThenAddresses) {
  const struct {
    dc::Device d;
    internal::SortKey key;
  } cases[] = {
      {{.ip = "10.0.10.9", .segment = "Server vendo", .segment_iface = "eth1"}, {0, 0, 0x0A000A09}},
      {{.ip = "10.0.10.9", .segment = "Server vendo", .segment_iface = "eth0.10"},
       {0, 0, 0x0A000A09}},
      {{.ip = "10.0.11.5", .segment_iface = "eth0.11", .vlan = 11}, {1, 11, 0x0A000B05}},
      {{.ip = "10.0.11.5", .segment_iface = "eth0.11.3", .vlan = 11}, {1, 11, 0x0A000B05}},
      {{.ip = "fe80::1", .segment_iface = "eth0.abc", .vlan = 11}, {2, 0, 0}},
      {{.ip = "10.0.10.5 "}, {3, 0, 0}},
      {{.ip = "192.168.1.1", .segment_iface = "wlan0", .vlan = 5}, {3, 0, 0xC0A80101}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::sort_key(c.d), c.key) << c.d.segment_iface << " " << c.d.ip;
  }
}
