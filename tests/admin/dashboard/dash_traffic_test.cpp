// The traffic table's pieces: the shaper's numbering turned back into addresses, the rows and
// their rates over made-up counters and times, the order, the voucher map's merge rules, the
// connection counts, the sharing verdicts and the role guesses. Then the counters of real
// classes on veth pairs moved by real packets, read from the kernel without a process, and the
// processes a metadata refresh runs with 2 and with 10 segments.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "admin/dashboard/client_throughput.hpp"
#include "admin/dashboard/traffic_meta.hpp"
#include "common/firewall/tc/internal.hpp"
#include "common/base/clock.hpp"
#include "common/base/log.hpp"
#include "common/base/text.hpp"
#include "common/firewall/nft_fixture.hpp"
#include "common/firewall/tc.hpp"
#include "common/lan/remote_vendos.hpp"
#include "links.hpp"
#include "support.hpp"

namespace ct = taluvex::admin::client_throughput;
namespace meta = taluvex::admin::traffic_meta;
namespace tc = taluvex::tc;
namespace nft = taluvex::nft;
namespace rv = taluvex::remote_vendos;
namespace fs = std::filesystem;
using taluvex::admin::NS_PER_SECOND;
using taluvex::device_census::Device;
using taluvex::guest_grants::Grant;
using taluvex::testing::FakeCommands;
using taluvex::testing::LogCapture;
using taluvex::testing::ScopedVeth;
using taluvex::testing::TcStandIn;
using taluvex::testing::TempDir;
using taluvex::testing::run_ok;
using taluvex::testing::send_datagrams;
using taluvex::testing::write_file;
using Kind = ct::ClientRecord::Kind;

namespace {

// The times handed to the rate code are in nanoseconds; 100 * S is the hundredth second.
constexpr std::int64_t S = NS_PER_SECOND;

// Each device comes out online and without a hostname; a test that needs a name sets it
// afterwards.
Device device(const std::string& ip, const std::string& mac, std::optional<std::int64_t> vlan = {},
              const std::string& type = "seen") {
  Device d;
  d.ip = ip;
  d.mac = mac;
  d.vlan = vlan;
  d.type = type;
  d.status = "online";
  return d;
}

Grant grant(const std::string& name, const std::string& mac, const std::string& status,
            std::int64_t vlan) {
  Grant g;
  g.name = name;
  g.mac = mac;
  g.status = status;
  g.vlan = vlan;
  return g;
}

nft::DevNeighbour neighbour(const std::string& dev, const std::string& ip, const std::string& mac,
                            const std::string& state = "REACHABLE") {
  return {dev, {ip, mac, {state}}};
}

// What a row shows of itself, compact for comparisons.
std::string summary(const ct::ClientRecord& r) {
  // Written as ip|mac|code|status|down/up kbps|down/up bytes. VLAN, kind and sharing are left out,
  // so the tests check those fields by themselves.
  return r.ip + "|" + r.mac + "|" + r.code + "|" + r.status + "|" + std::to_string(r.down_kbps) +
         "/" + std::to_string(r.up_kbps) + "|" + std::to_string(r.down_bytes) + "/" +
         std::to_string(r.up_bytes);
}

std::vector<std::string> summaries(const std::vector<ct::ClientRecord>& rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const ct::ClientRecord& r : rows) out.push_back(summary(r));
  return out;
}

}  // namespace

// The low byte is the host and the high byte is added to the prefix's third number: 0x0305 on
// 10.0.10. gives 10 + 3 = 13 and host 5, and 0xf4fe gives 10 + 244 = 254 and host 254. A low byte
// of 0 is no host, so 0x0300 has no address.
TEST(DashTraffic, MinorsBackToAddresses) {
  const struct {
    std::int64_t minor;
    const char* prefix;
    std::optional<std::string> ip;
  } cases[] = {
      {0x5a, "10.0.10.", "10.0.10.90"},          {0x0305, "10.0.10.", "10.0.13.5"},
      {0x0300, "10.0.10.", std::nullopt},        {0x5a, "192.168.50.", "192.168.50.90"},
      {0xf4fe, "10.0.10.", "10.0.254.254"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ct::class_minor_to_lan_ip(c.minor, c.prefix), c.ip) << c.minor;
  }

  // The default prefix answers twice: when no subnet is configured and when the database is gone.
  taluvex::testing::fresh_db();
  EXPECT_EQ(ct::primary_lan_prefix(), "10.0.10.");
  taluvex::testing::put_config("lan_subnet", "192.168.50.0/24");
  EXPECT_EQ(ct::primary_lan_prefix(), "192.168.50.");
  taluvex::testing::remove_db();
  EXPECT_EQ(ct::primary_lan_prefix(), "10.0.10.");
}

// Four calls share one samples map, which carries the last reading of each client from call to
// call, so their order and their times matter. Rates come from the difference between two
// readings; a first reading, a counter that went back or a gap of 61 s gives 0.
TEST(DashTraffic, RowsAndRatesOverMadeUpCounters) {
  meta::Snapshot snap;
  // Clients with a known address are keyed by it. Those known by MAC alone get the key "mac:" plus
  // the MAC and an empty address, and later a row of their own.
  snap.voucher_map.set("10.0.10.50", {"10.0.10.50", "aa:00:00:00:00:50", "VOUCHER1", "active", {}});
  snap.voucher_map.set("10.0.13.5", {"10.0.13.5", "aa:00:00:00:13:05", "g-13", "paused", 13});
  snap.voucher_map.set("10.0.10.60", {"10.0.10.60", "aa:00:00:00:00:60", "", "", {}});
  snap.voucher_map.set("mac:aa:00:00:00:00:99", {"", "aa:00:00:00:00:99", "GONE0001", "paused", {}});
  // 900 own packets and 3 hop packets; both being above zero is what makes the sharing verdict of
  // the first row "confirmed".
  snap.tether["10.0.10.50"] = {900, 3};
  snap.flows["10.0.10.50"] = 20;
  snap.devices = {
      device("10.0.10.50", "AA:00:00:00:00:50"),  // measured: no unbound row
      device("10.0.10.77", "AA:00:00:00:00:99"),  // its MAC is a MAC-only entry's, any case
      device("10.0.10.80", "aa:00:00:00:00:80"),  // unbound
      device("10.0.10.80", "aa:00:00:00:00:81"),  // the same address twice: both listed
      device("", ""),                             // neither address nor MAC: skipped
  };
  snap.devices[2].hostname = "printer";
  ct::Samples samples;

  // First call: every rate 0, the counters reported. 10.0.10.61 has an upload class only.
  const tc::ClassBytes down0{{0x32, 1'000'000}, {0x305, 500}, {0x3c, 10}};
  // The keys are class minors: 0x32 is .50, 0x3c .60, 0x3d .61 and 0x305 is 10.0.13.5. .60 is in
  // the download map alone and .61 in the upload map alone, so a row must come from either side,
  // with 0 for the other.
  const tc::ClassBytes up0{{0x32, 2'000'000}, {0x305, 700}, {0x3d, 30}};
  std::vector<ct::ClientRecord> rows = ct::build_rows(down0, up0, 100 * S, snap, "10.0.10.", samples);
  // Measured rows come first, by rising minor, which puts 0x305 after 0x3d. The MAC-only entry
  // follows and the unbound devices come last. sort_records is a separate step with its own test.
  EXPECT_EQ(summaries(rows),
            (std::vector<std::string>{
                "10.0.10.50|aa:00:00:00:00:50|VOUCHER1|active|0/0|1000000/2000000",
                "10.0.10.60|aa:00:00:00:00:60|||0/0|10/0",
                "10.0.10.61||||0/0|0/30",
                "10.0.13.5|aa:00:00:00:13:05|g-13|paused|0/0|500/700",
                "|aa:00:00:00:00:99|GONE0001|paused|0/0|0/0",
                "10.0.10.80|aa:00:00:00:00:80||no-voucher|0/0|0/0",
                "10.0.10.80|aa:00:00:00:00:81||no-voucher|0/0|0/0",
            }));
  EXPECT_EQ(rows[0].sharing.state, "confirmed");
  EXPECT_EQ(rows[3].vlan, 13);
  EXPECT_EQ(rows[4].kind, Kind::mac_only);
  EXPECT_EQ(rows[5].kind, Kind::unbound);
  // An unbound row carries the device's keys after the common ones; the MAC-only row below ends
  // with the byte counters.
  EXPECT_EQ(ct::to_json(rows[5]).dump(),
            R"({"ip":"10.0.10.80","mac":"aa:00:00:00:00:80","code":"","status":"no-voucher",)"
            R"("vlan":null,"down_kbps":0,"up_kbps":0,"down_bytes":0,"up_bytes":0,"unbound":true,)"
            R"("hostname":"printer","segment":"","segment_iface":"","online":true,"role":"unknown"})");
  EXPECT_EQ(ct::to_json(rows[4]).dump(),
            R"({"ip":"","mac":"aa:00:00:00:00:99","code":"GONE0001","status":"paused",)"
            R"("vlan":null,"down_kbps":0,"up_kbps":0,"down_bytes":0,"up_bytes":0})");

  // 3 s later: 1,500,000 bytes down for .50; .13.5's class was made again (counter back);
  // .60 lost its classes and its reading goes with them.
  const tc::ClassBytes down1{{0x32, 2'500'000}, {0x305, 100}};
  const tc::ClassBytes up1{{0x32, 2'375'000}, {0x305, 800}};
  rows = ct::build_rows(down1, up1, 103 * S, snap, "10.0.10.", samples);
  EXPECT_EQ(rows[0].down_kbps, 4000);
  EXPECT_EQ(rows[0].up_kbps, 1000);
  EXPECT_EQ(summary(rows[1]), "10.0.13.5|aa:00:00:00:13:05|g-13|paused|0/0|100/800");
  // The readings of .60 and .61 are dropped along with their classes. Kept, the old reading of .60
  // would be set against its new class when it returns.
  EXPECT_EQ(samples.size(), 2U);

  // .60 comes back: its first reading reads 0 again. 61 s after: every rate 0.
  rows = ct::build_rows({{0x32, 3'000'000}, {0x3c, 5000}}, up1, 164 * S, snap, "10.0.10.", samples);
  // .50 did move 500,000 bytes since its last reading, but over 61 s, and such a gap counts as a
  // fresh start.
  EXPECT_EQ(summary(rows[0]), "10.0.10.50|aa:00:00:00:00:50|VOUCHER1|active|0/0|3000000/2375000");
  EXPECT_EQ(summary(rows[1]), "10.0.10.60|aa:00:00:00:00:60|||0/0|5000/0");
  // A second on: normal rates.
  rows = ct::build_rows({{0x32, 3'125'000}, {0x3c, 5000}}, up1, 165 * S, snap, "10.0.10.", samples);
  // 125,000 bytes in one second. The call before reported 0 but still stored its reading, which
  // this one is measured against.
  EXPECT_EQ(rows[0].down_kbps, 1000);
}

// Boards name grants and devices name themselves: bytes that are no UTF-8 become U+FFFD in the
// answer instead of failing it.
TEST(DashTraffic, TheAnswerSurvivesBytesThatAreNoUtf8) {
  // The two records put the bad byte in different fields, a voucher code and a hostname, because
  // each kind of row has its own text to write out.
  ct::ClientRecord grant;
  grant.ip = "10.0.13.5";
  grant.code = "N\xFF";
  ct::ClientRecord device;
  // The hostname is part of an unbound row's JSON, so the kind has to be set for the byte to reach
  // the answer.
  device.kind = Kind::unbound;
  device.hostname = "BA\xDF";
  const ct::Table table = ct::table_of({grant, device});
  const nlohmann::json body = nlohmann::json::parse(table.body);
  EXPECT_EQ(body["clients"][0]["code"], "N\uFFFD");
  EXPECT_EQ(body["clients"][1]["hostname"], "BA\uFFFD");
}

TEST(DashTraffic, Order) {
  const auto record = [](Kind kind, const std::string& ip, const std::string& status,
                         std::int64_t down, std::int64_t up = 0) {
    ct::ClientRecord r;
    r.kind = kind;
    r.ip = ip;
    // A MAC-only row has no address, so the MAC identifies it in the compared order.
    r.mac = ip.empty() ? "aa:bb" : "";
    r.status = status;
    r.down_kbps = down;
    r.up_kbps = up;
    return r;
  };
  std::vector<ct::ClientRecord> rows{
      record(Kind::unbound, "10.0.10.2", "no-voucher", 0),
      record(Kind::measured, "10.0.10.9", "paused", 5000),
      record(Kind::measured, "10.0.10.23", "active", 100),
      record(Kind::measured, "10.0.10.100", "active", 100),
      record(Kind::measured, "10.0.10.7", "", 0),
      record(Kind::measured, "10.0.10.8", "active", 100, 7),
      record(Kind::mac_only, "", "active", 0),
  };
  ct::sort_records(rows);
  std::vector<std::string> order;
  order.reserve(rows.size());
  for (const ct::ClientRecord& r : rows) order.push_back(r.ip.empty() ? r.mac : r.ip);
  EXPECT_EQ(order, (std::vector<std::string>{"10.0.10.8", "10.0.10.100", "10.0.10.23", "aa:bb",
                                             "10.0.10.9", "10.0.10.7", "10.0.10.2"}));
}

// Two steps are checked: the neighbour table becomes a map from address to MAC, then vouchers and
// grants are joined to it by MAC. People who paid but have no known address are appended under a
// "mac:" key.
TEST(DashTraffic, VoucherMapMergeRules) {
  const std::vector<nft::DevNeighbour> table{
      neighbour("eth1", "10.0.10.50", "AA:00:00:00:00:50", "STALE"),
      neighbour("eth1", "10.0.10.51", "aa:00:00:00:00:51", "FAILED"),
      neighbour("eth0.13", "10.0.13.5", "aa:00:00:00:13:05"),
      neighbour("eth0.13", "10.0.10.60", "aa:00:00:00:13:60"),
      neighbour("eth1", "10.0.10.60", "aa:00:00:00:00:60"),
      neighbour("eth9", "10.0.10.70", "aa:00:00:00:00:70"),
      neighbour("eth1", "10.0.10.71", "aa:00:00:00:00:71", "INCOMPLETE"),
  };
  const meta::IpToMac ip_to_mac = meta::neighbour_macs(table, {"eth1", "eth0.13"});
  // The later interface replaces the address's MAC and keeps its place.
  EXPECT_EQ(ip_to_mac.entries(),
            (std::vector<std::pair<std::string, std::string>>{
                {"10.0.10.50", "aa:00:00:00:00:50"},
                {"10.0.10.60", "aa:00:00:00:13:60"},
                {"10.0.13.5", "aa:00:00:00:13:05"}}));

  // A voucher beats a grant with the same MAC, so .50 shows V-ACTIVE. Of two vouchers with one MAC
  // the later wins (V-LAST), of two grants the earlier (G-UPPER). Grants match in any letter case;
  // one that is idle or has no MAC is ignored.
  const meta::VoucherMap map = meta::build_voucher_map(
      ip_to_mac,
      {{"V-ACTIVE", "aa:00:00:00:00:50", "active"},
       {"V-LEFT", "aa:00:00:00:00:99", "paused"},
       {"V-OLDER", "aa:00:00:00:00:98", "active"},
       {"V-LAST", "aa:00:00:00:00:98", "paused"}},
      {grant("G-SAMEMAC", "aa:00:00:00:00:50", "active", 12),
       grant("G-UPPER", "AA:00:00:00:13:05", "Active", 13),
       grant("G-OLDER", "aa:00:00:00:13:05", "active", 13),
       grant("G-IDLE", "aa:00:00:00:00:97", "idle", 13),
       grant("G-NOMAC", "", "active", 13),
       grant("G-AWAY", "aa:00:00:00:00:96", "paused", 14)});
  std::vector<std::string> shown;
  for (const auto& [key, e] : map.entries()) {
    // The VLAN comes from the grant; entries from a voucher, or with neither, show "none".
    shown.push_back(key + " " + e.ip + "|" + e.mac + "|" + e.code + "|" + e.status + "|" +
                    (e.vlan ? std::to_string(*e.vlan) : "none"));
  }
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "10.0.10.50 10.0.10.50|aa:00:00:00:00:50|V-ACTIVE|active|none",
                       "10.0.10.60 10.0.10.60|aa:00:00:00:13:60|||none",
                       "10.0.13.5 10.0.13.5|aa:00:00:00:13:05|G-UPPER|active|13",
                       "mac:aa:00:00:00:00:99 |aa:00:00:00:00:99|V-LEFT|paused|none",
                       "mac:aa:00:00:00:00:98 |aa:00:00:00:00:98|V-LAST|paused|none",
                       "mac:aa:00:00:00:00:96 |aa:00:00:00:00:96|G-AWAY|paused|14",
                   }));
}

TEST(DashTraffic, ConnectionCounts) {
  TempDir dir;
  const fs::path file = dir.path() / "nf_conntrack";
  std::string lines =
      "ipv4     2 tcp      6 117 ESTABLISHED src=10.0.10.101 dst=203.0.113.7 sport=555 dport=443 "
      "src=203.0.113.7 dst=192.0.2.2 sport=443 dport=555 [ASSURED] mark=101 use=1\n"
      "ipv4     2 udp      17 20 src=10.0.13.7 dst=8.8.8.8 sport=5 dport=53 src=8.8.8.8 "
      "dst=10.0.13.7 sport=53 dport=5 mark=0 use=1\n"
      "ipv4     2 udp      17 20 src=172.16.0.9 dst=8.8.8.8 sport=5 dport=53\n"
      "ipv6     10 tcp      6 10 src=fe80::1 dst=fe80::2 sport=1 dport=2\n"
      "ipv4     2 unknown  2 599 no source here\n"
      "ipv4     2 tcp      6 117 ESTABLISHED src=10.0.10.101\n";
  for (int i = 0; i < 250; ++i) {
    lines += "ipv4 2 tcp 6 100 ESTABLISHED src=192.168.50.23 dst=1.1.1.1 sport=" +
             std::to_string(1000 + i) + " dport=443\n";
  }
  write_file(file, lines);
  const auto flows = meta::conntrack_flows_by_ip(file, *taluvex::ipv4::parse_network("192.168.50.0/24"));
  EXPECT_EQ(flows, (std::map<std::string, std::int64_t>{
                       {"10.0.10.101", 2}, {"10.0.13.7", 1}, {"192.168.50.23", 250}}));
  // The sharing client on a 192.168.x LAN is flagged busy.
  const nft::TetherCounts sharing{40, 9};
  EXPECT_TRUE(meta::sharing_status(&sharing, flows.at("192.168.50.23")).busy);
  // On the default LAN the 192.168.50.x sources are not the box's clients.
  EXPECT_FALSE(meta::conntrack_flows_by_ip(file, *taluvex::ipv4::parse_network("10.0.10.0/24"))
                   .contains("192.168.50.23"));

  LogCapture logs;
  // The failed read is looked for at debug level, so the logger is lowered here and put back at
  // the end of the test.
  taluvex::log::get("taluvex-admin")->set_level(spdlog::level::debug);
  // A file that cannot be opened gives an empty map and a log line, not an exception.
  EXPECT_TRUE(meta::conntrack_flows_by_ip(dir.path() / "absent", {}).empty());
  EXPECT_TRUE(logs.contains("conntrack per-IP read failed: "));
  taluvex::log::get("taluvex-admin")->set_level(spdlog::level::info);
}

// Own and hop packets together give "confirmed" and at least 2 devices; hop packets alone give
// "suspected", own packets alone "clean". Busy is a separate flag that looks at the flows and
// starts at 200: 199 is not busy, 200 is, whatever the verdict.
TEST(DashTraffic, SharingVerdicts) {
  const struct Case {
    std::optional<nft::TetherCounts> tether;
    std::int64_t flows;
    meta::Sharing verdict;
  } cases[] = {
      {std::nullopt, 0, {"clean", 0, 0, 0, 1, false}},
      {nft::TetherCounts{0, 12}, 350, {"suspected", 0, 12, 350, 1, true}},
      {nft::TetherCounts{900, 3}, 20, {"confirmed", 900, 3, 20, 2, false}},
      {nft::TetherCounts{900, 0}, 500, {"clean", 900, 0, 500, 1, false}},
      {nft::TetherCounts{1, 1}, 200, {"confirmed", 1, 1, 200, 2, true}},
      {nft::TetherCounts{1, 1}, 199, {"confirmed", 1, 1, 199, 2, false}},
  };
  for (const Case& c : cases) {
    // No counters for a client are passed as a null pointer, which must read the same as zero
    // counts.
    EXPECT_EQ(meta::sharing_status(c.tether ? &*c.tether : nullptr, c.flows), c.verdict)
        << c.verdict.state << " " << c.flows;
  }
  EXPECT_EQ(meta::to_json(cases[1].verdict).dump(),
            R"({"state":"suspected","own_packets":0,"hop_packets":12,"flows":350,)"
            R"("devices_min":1,"busy":true})");
}

// A device at the board address of its own segment is "esp", even when its type is "reserved";
// other reserved devices are "infra" and the rest stay "unknown".
TEST(DashTraffic, RoleGuesses) {
  // Segment 14 has a board without a known address. The device with an empty address on VLAN 14
  // checks that two empty strings do not make a match.
  const std::vector<meta::SegmentBoard> boards{{13, "10.0.13.2"}, {14, ""}};
  const struct {
    Device d;
    const char* role;
  } cases[] = {
      {device("10.0.13.2", "m", 13), "esp"},
      {device("10.0.13.2", "m", 13, "reserved"), "esp"},
      {device("10.0.10.2", "m", std::nullopt, "reserved"), "infra"},
      {device("10.0.13.2", "m", std::nullopt), "unknown"},  // the primary LAN has no board
      {device("10.0.14.2", "m", 14), "unknown"},
      {device("", "m", 14, "dynamic"), "unknown"},
      {device("10.0.15.2", "m", 15), "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(meta::device_role_guess(c.d, boards), c.role) << c.d.ip;
}

// Real trees on veth pairs; real packets move the download classes' counters (the WAN tree's
// classes count nothing here: this kernel has no fw classifier to put packets in them).
class DashTrafficCounters : public ::testing::Test {
 protected:
  // The links are made once for the suite and shared by its tests, while the database and the
  // classes are built anew for each test in SetUp.
  static void SetUpTestSuite() {
    for (const char* name : {"eth1", "eth0", "eth0.13", "eth0.14"}) {
      ifaces_.push_back(std::make_unique<ScopedVeth>(name));
    }
    run_ok({"ip", "addr", "add", "10.0.10.1/24", "dev", "eth1"});
    run_ok({"ip", "addr", "add", "10.0.13.1/24", "dev", "eth0.13"});
    // A veth end has a carrier only while its peer is up too, so both ends are raised.
    for (const char* name : {"eth1", "eth1-p", "eth0.13", "eth0.13-p"}) {
      run_ok({"ip", "link", "set", name, "up"});
    }
    // No host holds these client addresses, so ARP would get no reply and the datagrams would not
    // go out. A permanent neighbour entry lets them leave at once, and also gives the address the
    // MAC by which a voucher is found.
    run_ok({"ip", "neigh", "replace", "10.0.10.50", "lladdr", "02:00:00:00:00:50", "nud",
            "permanent", "dev", "eth1"});
    run_ok({"ip", "neigh", "replace", "10.0.13.5", "lladdr", "02:00:00:00:13:05", "nud",
            "permanent", "dev", "eth0.13"});
  }
  static void TearDownTestSuite() { ifaces_.clear(); }

  void SetUp() override {
    taluvex::testing::fresh_db();
    rv::init();
    rv::insert_row(13);
    rv::insert_row(14);
    stand_in_ = std::make_unique<TcStandIn>(fake_);
    tc::setup_root_qdiscs(50000, 20000);
    tc::add_client_class("10.0.10.50", 100000, 1000);
    tc::add_client_class("10.0.13.5", 100000, 1000, 13);
  }

  // Until the class has sent what was queued in it (5 s at most).
  static void wait_until_sent(const std::string& iface, std::int64_t minor, std::int64_t bytes) {
    for (int i = 0; i < 500; ++i) {
      // An interface that gives no counters is treated as one without classes, so the wait goes on
      // until the time is up.
      const tc::ClassBytes now = tc::read_class_bytes(iface).value_or(tc::ClassBytes{});
      if (now.contains(minor) && now.at(minor) >= bytes) return;
      usleep(10000);
    }
    // FAIL returns from this helper alone; the calling test runs on with the failure recorded.
    FAIL() << iface << " 1:" << std::hex << minor << " never sent " << std::dec << bytes;
  }

  // Segments with VLANs 13 up to 12 + n and no board address. boards(3) reaches 15, for which the
  // suite makes no interface.
  static std::vector<meta::SegmentBoard> boards(int n) {
    std::vector<meta::SegmentBoard> out;
    out.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) out.push_back({13 + i, ""});
    return out;
  }

  // Static because the suite owns the links, not a single test; clearing it in TearDownTestSuite
  // removes them.
  static inline std::vector<std::unique_ptr<ScopedVeth>> ifaces_;
  FakeCommands fake_;
  // Built on fake_ and declared after it, so it is destroyed first, while fake_ still exists.
  std::unique_ptr<TcStandIn> stand_in_;
};

TEST_F(DashTrafficCounters, RealClassesCountRealPackets) {
  // 1000 bytes each with the UDP and IP heads.
  send_datagrams("10.0.10.50", 30, 972);
  send_datagrams("10.0.13.5", 10, 972);
  // 1014 bytes a frame with the Ethernet head.
  constexpr std::int64_t FRAME = 1014;
  // Sending returns before the packets have left the class, so reading the counters at once could
  // catch a part of them.
  wait_until_sent("eth1", 0x32, 30 * FRAME);
  wait_until_sent("eth0.13", 0x305, 10 * FRAME);
  // eth0.15 does not exist: it adds nothing and the others still count.
  const ct::Counters counters = ct::read_counters(boards(3));
  ASSERT_TRUE(counters.down.contains(0x32));
  ASSERT_TRUE(counters.down.contains(0x305));
  // 972 bytes of data, 8 of UDP, 20 of IP and 14 of Ethernet head make 1014 a frame, so 30 frames
  // count 30,420 bytes.
  EXPECT_EQ(counters.down.at(0x32), 30 * FRAME);
  EXPECT_EQ(counters.down.at(0x305), 10 * FRAME);
  EXPECT_EQ(counters.down.size(), 2U);
  EXPECT_EQ(counters.up, (tc::ClassBytes{{0x32, 0}, {0x305, 0}}));
  EXPECT_TRUE(counters.read);
  // An absent interface gives no value at all, while a string that is no interface name, as in the
  // next line, gives an empty set of counters.
  EXPECT_EQ(tc::read_class_bytes(std::string("eth0.99")), std::nullopt);
  EXPECT_EQ(tc::read_class_bytes(std::string("eth1; ls")), tc::ClassBytes{});
}

// tc fails: no rate is made up. The paying client keeps its row with its voucher, found by
// its address, its rates and bytes unknown; the table still answers.
TEST_F(DashTrafficCounters, FailedCountersLeaveRatesUnknownAndVouchersInPlace) {
  taluvex::testing::exec_sql(
      "INSERT INTO vouchers(code, mac, minutes_total, validity_minutes, created_at, expires_at, "
      "status, source, paid_pesos, paid_coins) VALUES ('PAID0001', '02:00:00:00:00:50', 60, 60, "
      "1, 4000000000, 'active', 'vend', 5, 5)");
  // Throws before each reading for as long as this object lives, which is to the end of the test,
  // so both calls below meet the failure.
  const tc::internal::ScopedSeams unreadable({.before_reading_counters = [](const std::string&) {
    throw std::system_error(EIO, std::generic_category(), "rtnetlink receive");
  }});
  EXPECT_FALSE(ct::read_counters(boards(1)).read);
  taluvex::clock::pin_monotonic(100 * S);  // before the times the next tests pin
  const auto table = ct::get_client_throughput();
  // Unpinned before the checks, because a failed ASSERT returns from the test and would leave the
  // clock pinned for the next one.
  taluvex::clock::unpin_monotonic();
  const nlohmann::json body = nlohmann::json::parse(table->body);
  // Stays null when no row has the address, and the assertion then stops the test before the
  // fields are read.
  nlohmann::json paying;
  for (const auto& client : body["clients"]) {
    if (client["ip"] == "10.0.10.50") paying = client;
  }
  ASSERT_FALSE(paying.is_null()) << body.dump();
  EXPECT_EQ(paying["code"], "PAID0001");
  EXPECT_EQ(paying["status"], "active");
  // Null, not 0: a zero would claim that the client was measured and idle.
  for (const char* key : {"down_kbps", "up_kbps", "down_bytes", "up_bytes"}) {
    EXPECT_TRUE(paying[key].is_null()) << key << " " << paying.dump();
  }
}

// Two pages polling 50 ms apart get the same rows (the same rates), from one reading;
// a poll a second later starts a new reading of the counters, answered once it is in.
TEST_F(DashTrafficCounters, ClosePollsShareOneReading) {
  // Atomic because the later poll is answered while its reading is still under way, so the hook
  // may run on another thread than the test.
  std::atomic<std::size_t> dumps = 0;
  const tc::internal::ScopedSeams counting(
      {.before_reading_counters = [&](const std::string&) { ++dumps; }});
  taluvex::clock::pin_monotonic(1000 * S);
  const auto first = ct::get_client_throughput();
  const std::size_t after_first = dumps;
  // If the hook had not run at all, the comparisons below would hold with 0 on both sides and
  // prove nothing.
  ASSERT_GT(after_first, 0U);
  taluvex::clock::advance_monotonic(S / 20);
  const auto second = ct::get_client_throughput();
  EXPECT_EQ(dumps, after_first);
  // The same table comes back, not merely an equal one, so both pages show rates over the same
  // interval.
  EXPECT_EQ(second, first);
  taluvex::clock::advance_monotonic(S);
  auto later = ct::get_client_throughput();
  // Until the new reading is in, polls keep getting the old table. The pinned clock stands still
  // meanwhile, so the repeated polls do not start further readings and the count ends at exactly
  // twice the first.
  while (later == first) {
    std::this_thread::yield();
    later = ct::get_client_throughput();
  }
  EXPECT_EQ(dumps, 2 * after_first);
  nlohmann::ordered_json body;
  body["clients"] = ct::to_json(later->rows);
  // The body is the stored rows written out once; both must come from the same reading.
  EXPECT_EQ(later->body, body.dump());
  taluvex::clock::unpin_monotonic();
}

// The counters are read from the kernel, live classes only: no tc process printing every class,
// the parked ones of clients gone included, whatever the number of segments.
TEST_F(DashTrafficCounters, ProcessesDoNotGrowWithSegments) {
  // Forty clients come and go before anything is counted, which leaves their classes parked in the
  // tree.
  for (int host = 100; host < 140; ++host) {
    const std::string ip = "10.0.10." + std::to_string(host);
    tc::add_client_class(ip, 1000, 1000);
    tc::remove_client_class(ip);
  }
  std::vector<std::size_t> tc_runs;
  for (const int n : {2, 10}) {
    const std::size_t before = stand_in_->processes();
    const ct::Counters counters = ct::read_counters(boards(n));
    tc_runs.push_back(stand_in_->processes() - before);
    EXPECT_TRUE(counters.read);
    // Just the two live clients: none of the forty parked classes is reported, and the segments
    // without an interface add nothing.
    EXPECT_EQ(counters.down, (tc::ClassBytes{{0x32, 0}, {0x305, 0}}));
    EXPECT_EQ(counters.up, (tc::ClassBytes{{0x32, 0}, {0x305, 0}}));
  }
  EXPECT_EQ(tc_runs, (std::vector<std::size_t>{0, 0}));

  // A metadata refresh: no nft process (the tether sets are read over nfnetlink) and no ip
  // process, at either number of segments.
  TempDir bin;
  // Takes the place of ip: it logs one word for each call and then runs the real program, so a
  // refresh that did use ip would still work but be counted.
  write_file(bin.path() / "ip", "#!/bin/sh\necho ip >> " + (bin.path() / "ip.log").string() +
                                    "\nexec /usr/bin/ip \"$@\"\n");
  fs::permissions(bin.path() / "ip", fs::perms::owner_all);
  // Copied into a string, because setenv may invalidate the pointer that getenv returned.
  const std::string path = std::getenv("PATH");
  setenv("PATH", (bin.path().string() + ":" + path).c_str(), 1);
  taluvex::testing::nft_fixture::NftStandIn nft_stand_in(fake_, "exec $REAL_NFT \"$@\"");
  std::vector<std::pair<std::size_t, std::size_t>> refresh_runs;
  for (const int n : {2, 10}) {
    // SetUp inserted 13 and 14, so the first round adds nothing and the second adds 15 to 22,
    // which makes 10 segments.
    for (int vlan = 15; vlan < 13 + n; ++vlan) rv::insert_row(vlan);
    const std::size_t nft_before = fake_.calls("nft").size();
    const meta::Snapshot snap = meta::refresh(nullptr, "/nonexistent");
    EXPECT_EQ(snap.segments.size(), static_cast<std::size_t>(n));
    // The log is not emptied between rounds, unlike the nft count, which is a difference; a call
    // to ip in the first round would show in both entries.
    const std::size_t ip_runs =
        fs::exists(bin.path() / "ip.log")
            ? taluvex::text::split_space(taluvex::testing::read_file(bin.path() / "ip.log")).size()
            : 0;
    refresh_runs.emplace_back(fake_.calls("nft").size() - nft_before, ip_runs);
  }
  // Restored before the directory with the wrapper is deleted, so later tests find the usual
  // programs.
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(refresh_runs, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 0}, {0, 0}}));
}
