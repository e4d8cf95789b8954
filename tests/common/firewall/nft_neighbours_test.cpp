// Neighbour-table reads: the kernel's own table on veths named like the box's interfaces,
// and a stand-in bound over the ip binary for shapes the kernel never prints, failures and
// refused arguments.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <filesystem>

#include "nft_fixture.hpp"
#include "support.hpp"

namespace nft = taluvex::nft;
namespace fs = std::filesystem;
using namespace taluvex::testing::nft_fixture;
using taluvex::testing::FakeCommands;
using taluvex::testing::LogCapture;
using taluvex::testing::ScopedMount;
using taluvex::testing::stand_in;

namespace {

using Macs = std::set<std::string>;
using Neighbours = std::vector<nft::Neighbour>;

constexpr const char* MAC5 = "02:00:00:00:00:05";
constexpr const char* MAC7 = "02:00:00:00:00:07";
constexpr const char* MAC20 = "02:00:00:00:00:20";

void add_veth(const std::string& name, const std::string& peer) {
  if (fs::exists("/sys/class/net/" + name)) return;
  host_ok({"ip", "link", "add", name, "type", "veth", "peer", "name", peer});
  host_ok({"ip", "link", "set", name, "up"});
}

void add_neighbour(const std::string& ip, const std::string& mac, const std::string& dev,
                   const std::string& nud) {
  host_ok({"ip", "neigh", "replace", ip, "lladdr", mac, "dev", dev, "nud", nud});
}

// The kernel lists its entries in hash order.
Neighbours by_address(Neighbours entries) {
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.ip < b.ip; });
  return entries;
}

class NeighbourTable : public NftTest {
 protected:
  void SetUp() override {
    NftTest::SetUp();
    add_veth("eth1", "eth1p");
    add_veth("eth0.11", "eth011p");
    add_neighbour("10.0.10.5", MAC5, "eth1", "stale");
    add_neighbour("10.0.10.6", "02:00:00:00:00:06", "eth1", "failed");
    add_neighbour("10.0.10.7", MAC7, "eth1", "reachable");
    add_neighbour("10.0.10.8", MAC5, "eth1", "reachable");
    add_neighbour("10.0.11.20", MAC20, "eth0.11", "reachable");
  }
};

}  // namespace

namespace taluvex::nft {
void PrintTo(const Neighbour& n, std::ostream* os) {
  *os << n.ip << " " << n.mac << " [" << text::join(n.state, ",") << "]";
}
}  // namespace taluvex::nft

TEST_F(NeighbourTable, KernelTable) {
  EXPECT_EQ(nft::get_arp_macs(), (Macs{MAC5, MAC7}));
  EXPECT_EQ(nft::get_arp_macs("eth0.11"), (Macs{MAC20}));
  EXPECT_EQ(nft::lookup_mac_for_ip("10.0.10.5"), MAC5);
  EXPECT_EQ(nft::lookup_mac_for_ip("10.0.10.8", "eth1"), MAC5);
  EXPECT_EQ(nft::lookup_mac_for_ip("10.0.10.6"), std::nullopt) << "the kernel keeps no MAC";
  EXPECT_EQ(nft::lookup_mac_for_ip("10.0.11.20", "eth0.11"), MAC20);
  EXPECT_EQ(nft::lookup_mac_for_ip("10.0.11.20", "eth1"), std::nullopt);
  EXPECT_EQ(by_address(nft::neighbours("eth1")), (Neighbours{{"10.0.10.5", MAC5, {"STALE"}},
                                                             {"10.0.10.7", MAC7, {"REACHABLE"}},
                                                             {"10.0.10.8", MAC5, {"REACHABLE"}}}));

  LogCapture logs;
  EXPECT_EQ(nft::get_arp_macs("eth9"), Macs{});
  EXPECT_EQ(nft::neighbours("eth9"), Neighbours{});
  EXPECT_TRUE(logs.lines().empty()) << "a failing ip is silent here";
  EXPECT_EQ(nft::lookup_mac_for_ip("10.0.10.5", "eth9"), std::nullopt);
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{"ip: /usr/sbin/ip -j neigh show dev eth9 to 10.0.10.5",
                                      "ip neigh returned 1: Cannot find device \"eth9\""}));
}

TEST_F(NeighbourTable, EveryInterfaceInOneListing) {
  std::vector<nft::DevNeighbour> all = nft::all_neighbours().value();
  std::erase_if(all, [](const auto& e) { return e.dev != "eth1" && e.dev != "eth0.11"; });
  std::sort(all.begin(), all.end(),
            [](const auto& a, const auto& b) { return a.neighbour.ip < b.neighbour.ip; });
  EXPECT_EQ(all, (std::vector<nft::DevNeighbour>{{"eth1", {"10.0.10.5", MAC5, {"STALE"}}},
                                                 {"eth1", {"10.0.10.7", MAC7, {"REACHABLE"}}},
                                                 {"eth1", {"10.0.10.8", MAC5, {"REACHABLE"}}},
                                                 {"eth0.11", {"10.0.11.20", MAC20, {"REACHABLE"}}}}));
  EXPECT_TRUE(nft::is_present({"10.0.10.5", MAC5, {"STALE"}}));
  EXPECT_TRUE(nft::is_present({"10.0.10.5", MAC5, {}}));
  EXPECT_FALSE(nft::is_present({"10.0.10.5", MAC5, {"DELAY", "INCOMPLETE"}}));

  FakeCommands fake;
  const ScopedMount ip_stand_in = stand_in(nft::IP_BIN);
  fake.answer("ip",
              R"([{"dst":"10.0.10.5","dev":"eth1","lladdr":"02:AA:00:00:00:05","state":"FAILED"},
                  {"dst":"10.0.12.9","dev":"eth0.12"},7])");
  EXPECT_EQ(nft::all_neighbours(),
            (std::vector<nft::DevNeighbour>{{"eth1", {"10.0.10.5", "02:aa:00:00:00:05", {"FAILED"}}}}));
  EXPECT_EQ(fake.calls("ip"), (std::vector<std::vector<std::string>>{{"ip", "-j", "neigh", "show"}}));
  fake.answer("ip", "[]\n");
  EXPECT_EQ(nft::all_neighbours(), std::vector<nft::DevNeighbour>{}) << "an empty table";

  // A listing that failed is none, with the reason, never an empty table.
  const struct {
    const char* out;
    int rc;
    const char* err;
    std::string failure;
  } failures[] = {
      {"not json", 0, "", "ip printed no JSON list: not json"},
      {"{}", 0, "", "ip printed no JSON list: {}"},
      {" \n", 0, "", "ip printed nothing"},
      {"[]", 1, "", "exit status 1"},
      {"[]", 2, "Error: no such table\n", "exit status 2: Error: no such table"},
  };
  for (const auto& f : failures) {
    fake.answer("ip", f.out, f.rc, f.err);
    std::string failure;
    EXPECT_EQ(nft::all_neighbours(failure), std::nullopt) << f.out;
    EXPECT_EQ(failure, f.failure);
  }
  fake.sleep("ip", 5);
  std::string failure;
  EXPECT_EQ(nft::all_neighbours(failure), std::nullopt);
  EXPECT_EQ(failure, "timed out after 2000 ms");
}

TEST_F(NeighbourTable, RefusedArgumentsRunNothing) {
  FakeCommands fake;
  const ScopedMount ip_stand_in = stand_in(nft::IP_BIN);
  LogCapture logs;
  for (const char* iface : {"eth1;x", "abcdefghijklmnop", "", "eth 1"}) {
    EXPECT_EQ(nft::get_arp_macs(iface), Macs{}) << iface;
    EXPECT_EQ(nft::neighbours(iface), Neighbours{}) << iface;
    EXPECT_EQ(nft::lookup_mac_for_ip("10.0.10.5", iface), std::nullopt) << iface;
  }
  for (const char* ip : {"999.1.1.1", "10.0.10.05", "", "10.0.10.5 ", "host.lan"}) {
    EXPECT_EQ(nft::lookup_mac_for_ip(ip), std::nullopt) << ip;
  }
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_TRUE(logs.contains("ip neigh not run: invalid interface name: 'eth1;x'"));
  EXPECT_TRUE(logs.contains("ip neigh not run: invalid IPv4 address: '10.0.10.05'"));
  EXPECT_EQ(logs.count("ip neigh not run: "), 9u);
  EXPECT_EQ(logs.levels(), std::vector<std::string>(9, "DEBUG"));
}

TEST_F(NeighbourTable, ShapesTheKernelNeverPrints) {
  FakeCommands fake;
  const ScopedMount ip_stand_in = stand_in(nft::IP_BIN);
  const std::string not_json = "garbage " + std::string(300, 'x');
  const struct Case {
    const char* what;
    std::string out;
    int rc;
    Macs arp;
    std::optional<std::string> lookup;  // of 10.0.10.5
    std::vector<std::string> logs;      // of both calls, without the "ip: " line
  } cases[] = {
      {"upper-case MAC",
       R"([{"dst":"10.0.10.5","lladdr":"02:AA:BB:CC:DD:05","state":["STALE"]}])",
       0,
       {"02:aa:bb:cc:dd:05"},
       "02:aa:bb:cc:dd:05",
       {}},
      {"FAILED with a MAC",
       R"([{"dst":"10.0.10.5","lladdr":"02:00:00:00:00:05","state":["FAILED"]}])",
       0,
       {},
       MAC5,
       {}},
      {"state as one text",
       R"([{"dst":"10.0.10.5","lladdr":"02:00:00:00:00:05","state":"INCOMPLETE"},
           {"dst":"10.0.10.7","lladdr":"02:00:00:00:00:07","state":["failed"]},
           {"dst":"10.0.10.8","lladdr":"02:00:00:00:00:08"},
           {"dst":"10.0.10.9","lladdr":"02:00:00:00:00:07","state":["DELAY","PROBE"]}])",
       0,
       {MAC7, "02:00:00:00:00:08"},
       MAC5,
       {}},
      {"empty MAC, odd entries",
       R"([{"dst":"10.0.10.5","lladdr":""},{"dst":"10.0.10.5"},7,"x",
           {"dst":"10.0.10.5","lladdr":"02:00:00:00:00:09","state":7}])",
       0,
       {"02:00:00:00:00:09"},
       "02:00:00:00:00:09",
       {}},
      {"empty array", "[]", 0, {}, std::nullopt, {}},
      {"blank", " \n ", 0, {}, std::nullopt, {}},
      {"JSON but not a list",
       R"({"dst":"10.0.10.5","lladdr":"02:00:00:00:00:05"})",
       0,
       {},
       std::nullopt,
       {}},
      {"not JSON",
       not_json,
       0,
       {},
       std::nullopt,
       {"could not parse ip neigh JSON for eth1",
        "could not parse ip neigh JSON: " + not_json.substr(0, 200)}},
      {"non-zero exit", "[]", 2, {}, std::nullopt, {"ip neigh returned 2: no such table"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake.answer("ip", c.out, c.rc, c.rc ? " no such table\n" : "");
    LogCapture logs;
    EXPECT_EQ(nft::get_arp_macs("eth1"), c.arp);
    EXPECT_EQ(nft::lookup_mac_for_ip("10.0.10.5", "eth1"), c.lookup);
    std::vector<std::string> lines = logs.lines();
    std::erase_if(lines, [](const std::string& l) { return l.starts_with("ip: "); });
    EXPECT_EQ(lines, c.logs);
  }
  EXPECT_EQ(fake.calls("ip")[0],
            (std::vector<std::string>{"ip", "-j", "neigh", "show", "dev", "eth1"}));
  EXPECT_EQ(fake.calls("ip")[1], (std::vector<std::string>{"ip", "-j", "neigh", "show", "dev",
                                                           "eth1", "to", "10.0.10.5"}));
}

TEST_F(NeighbourTable, HungOrMissingIp) {
  {
    FakeCommands fake;
    const ScopedMount ip_stand_in = stand_in(nft::IP_BIN);
    fake.answer("ip", "[]");
    fake.sleep("ip", 5);
    LogCapture logs;
    EXPECT_EQ(nft::lookup_mac_for_ip("10.0.10.5"), std::nullopt);
    EXPECT_EQ(nft::get_arp_macs(), Macs{});
    EXPECT_TRUE(logs.contains("ip neigh timed out for 10.0.10.5"));
    EXPECT_TRUE(logs.contains("ip neigh failed for eth1: timed out after 2000 ms"));
  }
  const ScopedMount hide_sbin("tmpfs", fs::path(nft::IP_BIN).parent_path(), "tmpfs", 0);
  LogCapture logs;
  std::string failure;
  EXPECT_EQ(nft::all_neighbours(failure), std::nullopt);
  EXPECT_EQ(failure, "command not found: /usr/sbin/ip");
  EXPECT_EQ(nft::lookup_mac_for_ip("10.0.10.5"), std::nullopt);
  EXPECT_EQ(nft::neighbours("eth1"), Neighbours{});
  EXPECT_TRUE(logs.contains("/usr/sbin/ip not found"));
  EXPECT_TRUE(logs.contains("ip neigh failed for eth1: command not found: /usr/sbin/ip"));
  EXPECT_EQ(logs.levels(), (std::vector<std::string>{"DEBUG", "ERROR", "WARNING"}));
}
