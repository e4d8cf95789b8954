// Ports and byte counters over fixture trees standing in for /sys/class/net, with veths of
// the same names carrying the addresses the ip command reports, and one reading of the real
// kernel files, a child link deleted or made again between two of them included.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "census_fixture.hpp"
#include "common/base/command.hpp"
#include "common/base/files.hpp"
#include "common/base/log.hpp"
#include "common/census/device_census.hpp"
#include "common/config/settings_store.hpp"
#include "links.hpp"
#include "support.hpp"

namespace dc = taluvex::device_census;
namespace ss = taluvex::settings_store;
namespace fs = std::filesystem;
using taluvex::testing::add_quiet_link;
using taluvex::testing::LogCapture;
using taluvex::testing::run_ok;
using taluvex::testing::send_datagrams;
using taluvex::testing::TempDir;
using taluvex::testing::write_file;

namespace {

struct FixtureIface {
  std::map<std::string, std::string> files;  // attribute -> content; a "/" value: a directory
  std::string device;                        // target of the device link, below sys/devices
  std::string driver;                        // driver name, linked from the device
};

// <root>/sys/class/net/<name>/..., with the device and driver links relative, as the kernel
// makes them, so they resolve inside the tree.
void build(const fs::path& root, const std::map<std::string, FixtureIface>& ifaces) {
  const fs::path net = root / "sys/class/net";
  fs::create_directories(net);
  for (const auto& [name, spec] : ifaces) {
    const fs::path dir = net / name;
    fs::create_directories(dir);
    for (const auto& [attribute, content] : spec.files) {
      if (content == "/") {
        fs::create_directories(dir / attribute);
      } else {
        write_file(dir / attribute, content);
      }
    }
    if (!spec.device.empty()) {
      const fs::path device = root / "sys/devices" / spec.device;
      fs::create_directories(device);
      fs::create_directory_symlink(fs::relative(device, dir), dir / "device");
      if (!spec.driver.empty()) {
        const fs::path driver = root / "sys/bus/drivers" / spec.driver;
        fs::create_directories(driver);
        fs::create_directory_symlink(fs::relative(driver, device), device / "driver");
      }
    }
  }
}

std::map<std::string, FixtureIface> board_tree() {
  std::map<std::string, FixtureIface> tree{
      {"eth0",
       {{{"address", "02:00:00:00:00:e0\n"}, {"carrier", "1\n"}, {"speed", "1000\n"}},
        "platform/soc/1c30000.ethernet",
        "dwmac-sun8i"}},
      {"eth1",
       {{{"address", "02:00:00:00:00:e1\n"}, {"carrier", "0\n"}, {"speed", "-1\n"}},
        "platform/soc/1c1b000.usb/usb2/2-1/2-1:1.0",
        "r8152"}},
      // carrier unreadable, no speed file
      {"eth2", {{{"address", "02:00:00:00:00:e2\n"}, {"carrier", "/"}}, "", ""}},
      {"eth3", {{{"carrier", "\n"}, {"speed", ""}}, "", ""}},
  };
  for (const char* name : {"lo", "ppp0", "ifb0", "docker0", "veth12ab", "br-1f2e", "tun0", "tap0",
                           "dummy0", "eth0.10", "eth0.100", "eth0.11", "eth1.5"}) {
    tree[name] = {{{"carrier", "1\n"}}, "", ""};
  }
  return tree;
}

dc::Port wan_port() {
  return {"eth0",
          "02:00:00:00:00:e0",
          "up",
          1000,
          "dwmac-sun8i",
          false,
          "192.0.2.10/24",
          "wan",
          "internet uplink + VLAN trunk",
          {"eth0.10", "eth0.100", "eth0.11"}};
}
dc::Port usb_port(const std::string& ipv4, const std::string& role, const std::string& detail) {
  return {"eth1", "02:00:00:00:00:e1", "down", 0, "r8152", true, ipv4, role, detail, {"eth1.5"}};
}
const dc::Port IDLE_ETH2{"eth2", "02:00:00:00:00:e2", "unknown",    0, "", false,
                         "",     "unassigned",        "not in use", {}};
const dc::Port IDLE_ETH3{"eth3", "", "unknown", 0, "", false, "", "unassigned", "not in use", {}};

class Ports : public taluvex::testing::CensusTest {
 protected:
  void SetUp() override {
    CensusTest::SetUp();
    run_ok({"ip", "link", "add", "eth0", "type", "veth", "peer", "name", "wanp"});
    run_ok({"ip", "addr", "add", "192.0.2.10/24", "dev", "eth0"});
    run_ok({"ip", "addr", "add", "198.51.100.10/25", "dev", "eth0"});
  }
  void TearDown() override {
    for (const char* dev : {"eth0", "eth1", "eth0.10"}) {
      taluvex::command::run({"ip", "link", "delete", dev});
    }
  }
  TempDir root_;
};

}  // namespace

TEST_F(Ports, RolesFollowTheConfiguredAndTheEffectivePort) {
  build(root_.path(), board_tree());
  run_ok({"ip", "link", "add", "eth1", "type", "veth", "peer", "name", "eth1p"});
  run_ok({"ip", "addr", "add", "10.0.10.1/24", "dev", "eth1"});
  EXPECT_EQ(
      dc::list_interfaces(root_.path()),
      (std::vector<dc::Port>{wan_port(), usb_port("10.0.10.1/24", "lan", "primary LAN (customers)"),
                             IDLE_ETH2, IDLE_ETH3}));

  // The adapter gone from the host while the tree still lists it: configured, not serving.
  run_ok({"ip", "link", "delete", "eth1"});
  EXPECT_EQ(
      dc::list_interfaces(root_.path()),
      (std::vector<dc::Port>{
          wan_port(), usb_port("", "lan-intent", "configured LAN port (not currently serving)"),
          IDLE_ETH2, IDLE_ETH3}));

  // Unplugged: the port is listed all the same, so the operator sees what is missing.
  fs::remove_all(root_.path() / "sys/class/net/eth1");
  const dc::Port missing{"eth1", "",           "missing",
                         0,      "",           false,
                         "",     "lan-intent", "configured LAN port \u2014 NOT DETECTED",
                         {}};
  EXPECT_EQ(dc::list_interfaces(root_.path()),
            (std::vector<dc::Port>{wan_port(), missing, IDLE_ETH2, IDLE_ETH3}));
}

TEST_F(Ports, TheManagementVlanConfiguredIsNoPort) {
  auto tree = board_tree();
  tree.erase("eth1");
  tree.erase("eth1.5");
  build(root_.path(), tree);
  ss::set_value("lan_iface", std::string("eth0.10"));
  const std::vector<dc::Port> expected{wan_port(), IDLE_ETH2, IDLE_ETH3};
  EXPECT_EQ(dc::list_interfaces(root_.path()), expected);
  run_ok({"ip", "link", "add", "eth0.10", "type", "veth", "peer", "name", "mgmtp"});
  EXPECT_EQ(dc::list_interfaces(root_.path()), expected);
}

TEST_F(Ports, UnreadableDirectoryGivesNothingAndOneWarning) {
  LogCapture logs;
  EXPECT_TRUE(dc::list_interfaces(root_.path()).empty());
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"list_interfaces: cannot read " +
                                                   (root_.path() / "sys/class/net").string() +
                                                   ": No such file or directory"});
  EXPECT_EQ(logs.levels(), std::vector<std::string>{"WARNING"});
}

TEST(ByteCounters, WanIsTheTrunkLessItsChildren) {
  const auto tree = [](const std::map<std::string, std::pair<std::string, std::string>>& stats) {
    auto root = std::make_unique<TempDir>();
    std::map<std::string, FixtureIface> ifaces;
    for (const auto& [name, counters] : stats) {
      ifaces[name] = {{{"statistics/rx_bytes", counters.first + "\n"},
                       {"statistics/tx_bytes", counters.second + "\n"}},
                      "",
                      ""};
      fs::create_directories(root->path() / "sys/class/net" / name / "statistics");
    }
    build(root->path(), ifaces);
    return root;
  };
  // The reporting read gives the same figure, and none where a reading failed.
  const struct {
    const char* name;
    std::map<std::string, std::pair<std::string, std::string>> stats;
    dc::ByteCounters wan;
    std::optional<dc::ByteCounters> reported;
  } cases[] = {
      {"no children", {{"eth0", {"1000", "5000"}}}, {1000, 5000}, dc::ByteCounters{1000, 5000}},
      {"one child",
       {{"eth0", {"1000", "5000"}}, {"eth0.11", {"200", "4000"}}},
       {800, 1000},
       dc::ByteCounters{800, 1000}},
      {"every child",
       {{"eth0", {"1000", "5000"}},
        {"eth0.10", {"100", "100"}},
        {"eth0.100", {"100", "100"}},
        {"eth0.11", {"200", "200"}},
        {"eth0x", {"500", "500"}},
        {"eth1", {"500", "500"}}},
       {600, 4600},
       dc::ByteCounters{600, 4600}},
      {"skewed",
       {{"eth0", {"1000", "5000"}}, {"eth0.11", {"1200", "4000"}}},
       {0, 1000},
       dc::ByteCounters{0, 1000}},
      {"unreadable child",
       {{"eth0", {"1000", "5000"}}, {"eth0.11", {"200", "x"}}},
       {1000, 5000},
       std::nullopt},
      {"no trunk", {{"eth0.11", {"200", "400"}}}, {0, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto root = tree(c.stats);
    EXPECT_EQ(dc::read_wan_byte_counters(root->path()), c.wan) << c.name;
    // The reporting read: the same figure as growth from nothing, and none where a read failed.
    const std::optional<dc::WanReading> read = dc::try_read_wan(root->path());
    EXPECT_EQ(read ? std::optional(dc::wan_growth({}, *read)) : std::nullopt, c.reported)
        << c.name;
  }

  const auto root = tree({{"eth0", {"1000", "x"}}, {"eth1", {" 7 ", "9"}}});
  EXPECT_EQ(dc::read_iface_byte_counters("eth0", root->path()), (dc::ByteCounters{0, 0}));
  EXPECT_EQ(dc::read_iface_byte_counters("eth1", root->path()), (dc::ByteCounters{7, 9}));
  EXPECT_EQ(dc::read_iface_byte_counters("eth9", root->path()), (dc::ByteCounters{0, 0}));
  EXPECT_EQ(dc::read_wan_byte_counters("/nonexistent"), (dc::ByteCounters{0, 0}));
  EXPECT_EQ(dc::try_read_wan("/nonexistent"), std::nullopt);
}

namespace {

dc::ByteCounters kernel(const std::string& dev) {
  const fs::path dir = "/sys/class/net/" + dev + "/statistics";
  return dc::ByteCounters{std::stoll(taluvex::files::read_all(dir / "rx_bytes")),
                          std::stoll(taluvex::files::read_all(dir / "tx_bytes"))};
}

}  // namespace

TEST(ByteCounters, ReadsTheKernelsCounters) {
  // A few datagrams out of each link, so the counters are non-zero and hold still while they
  // are compared.
  add_quiet_link("eth0", "wanp", "192.0.2.1/24", "192.0.2.99");
  add_quiet_link("eth0.11", "v11p", "10.0.11.1/24", "10.0.11.99");
  send_datagrams("192.0.2.99", 5);
  send_datagrams("10.0.11.99", 2);

  const dc::ByteCounters trunk = kernel("eth0");
  const dc::ByteCounters child = kernel("eth0.11");
  ASSERT_GT(trunk.tx, child.tx);
  EXPECT_EQ(dc::read_iface_byte_counters(), trunk);
  EXPECT_EQ(
      dc::read_wan_byte_counters(),
      (dc::ByteCounters{std::max<std::int64_t>(trunk.rx - child.rx, 0), trunk.tx - child.tx}));
  for (const char* dev : {"eth0", "eth0.11"}) taluvex::command::run({"ip", "link", "delete", dev});
}

// The trunk counts what its children carry, as a real one counts tagged frames: each child's
// datagrams go out of eth0 too. A child deleted, or deleted and made again, between two
// readings takes none of its lifetime into the WAN figure.
TEST(ByteCounters, AChildGoneOrMadeAgainBetweenReadingsIsNoTraffic) {
  add_quiet_link("eth0", "wanp", "192.0.2.1/24", "192.0.2.99");
  const auto child = [] {
    add_quiet_link("eth0.12", "v12p", "10.0.12.1/24", "10.0.12.99");
    return std::stoll(taluvex::files::read_all("/sys/class/net/eth0.12/ifindex"));
  };
  const auto carry = [](int count) {
    send_datagrams("10.0.12.99", count);
    send_datagrams("192.0.2.99", count);
  };
  const std::int64_t first_index = child();
  carry(2);
  const std::optional<dc::WanReading> before = dc::try_read_wan();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->trunk, kernel("eth0"));
  EXPECT_EQ(before->children, (std::map<std::string, dc::LinkCounters>{
                                  {"eth0.12", {first_index, kernel("eth0.12")}}}));

  run_ok({"ip", "link", "delete", "eth0.12"});
  const std::optional<dc::WanReading> gone = dc::try_read_wan();
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->children.empty());
  EXPECT_EQ(dc::wan_growth(*before, *gone), (dc::ByteCounters{0, 0}));

  ASSERT_NE(child(), first_index);
  carry(5);
  const std::optional<dc::WanReading> again = dc::try_read_wan();
  ASSERT_TRUE(again);
  EXPECT_EQ(dc::wan_growth(*gone, *again), (dc::ByteCounters{0, 0}));
  EXPECT_EQ(dc::wan_growth(*before, *again), (dc::ByteCounters{0, 0}));
  // The WAN's own datagram counts beside the child's: eth0 sent two frames of one size.
  send_datagrams("192.0.2.99", 1);
  carry(1);
  const std::optional<dc::WanReading> later = dc::try_read_wan();
  ASSERT_TRUE(later);
  const std::int64_t frame = (later->trunk.tx - again->trunk.tx) / 2;
  EXPECT_GT(frame, 200);
  EXPECT_EQ(dc::wan_growth(*again, *later), (dc::ByteCounters{0, frame}));
  for (const char* dev : {"eth0", "eth0.12"}) taluvex::command::run({"ip", "link", "delete", dev});
}

// Counters that go back between two readings: the trunk's gives 0 in its direction; a child's
// (the same link reset) started again from 0.
TEST(ByteCounters, CountersGoingBack) {
  const dc::WanReading before{{1000, 1000}, {{"eth0.12", {7, {400, 400}}}}};
  const dc::WanReading after{{900, 1600}, {{"eth0.12", {7, {100, 500}}}}};
  EXPECT_EQ(dc::wan_growth(before, after), (dc::ByteCounters{0, 500}));
  const dc::WanReading reset{{1500, 1600}, {{"eth0.12", {7, {100, 500}}}}};
  EXPECT_EQ(dc::wan_growth(before, reset), (dc::ByteCounters{400, 500}));
  // More carried by the children than the trunk grew: 0, never below.
  const dc::WanReading skewed{{1050, 1000}, {{"eth0.12", {7, {600, 400}}}}};
  EXPECT_EQ(dc::wan_growth(before, skewed), (dc::ByteCounters{0, 0}));
}
