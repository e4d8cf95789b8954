// Neighbour-table reads against the kernel's own table, on veths named like the box's
// interfaces, in every state an entry can be in; `ip -j neigh` on the same table is the
// reference the answers must agree with.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "common/base/json.hpp"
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
using DevNeighbours = std::vector<nft::DevNeighbour>;

constexpr const char* MAC5 = "02:00:00:00:00:05";
constexpr const char* MAC7 = "02:00:00:00:00:07";
constexpr const char* MAC20 = "02:00:00:00:00:20";

void add_veth(const std::string& name) {
  if (fs::exists("/sys/class/net/" + name)) return;
  host_ok({"ip", "link", "add", name, "type", "veth", "peer", "name", name + "-p"});
  host_ok({"ip", "link", "set", name, "up"});
}

// An entry in the given state; no MAC for the states the kernel keeps without one.
void add_neighbour(const std::string& ip, const std::string& mac, const std::string& dev,
                   const std::string& nud) {
  std::vector<std::string> argv{"ip", "neigh", "replace", ip};
  if (!mac.empty()) argv.insert(argv.end(), {"lladdr", mac});
  argv.insert(argv.end(), {"dev", dev, "nud", nud});
  host_ok(argv);
}

nlohmann::json ip_json(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip", "-4", "-j", "neigh", "show"};
  argv.insert(argv.end(), args.begin(), args.end());
  const taluvex::command::Result r = host(argv);
  EXPECT_TRUE(r.ok()) << r.message();
  return nlohmann::json::parse(r.out);
}

// What ip lists, in the module's terms: entries that name a device (carry a MAC).
DevNeighbours ip_listing(const std::vector<std::string>& args = {}) {
  DevNeighbours out;
  for (const nlohmann::json& e : ip_json(args)) {
    if (!e.contains("lladdr")) continue;
    out.push_back({e.value("dev", ""),
                   {e.at("dst"), e.at("lladdr"), e.at("state").get<std::vector<std::string>>()}});
  }
  return out;
}

// The kernel lists its entries in hash order.
template <typename T>
std::vector<T> sorted(std::vector<T> entries) {
  std::sort(entries.begin(), entries.end(), [](const T& a, const T& b) {
    if constexpr (std::is_same_v<T, nft::DevNeighbour>) {
      return std::tie(a.dev, a.neighbour.ip) < std::tie(b.dev, b.neighbour.ip);
    } else {
      return a.ip < b.ip;
    }
  });
  return entries;
}

DevNeighbours on(const DevNeighbours& all, const std::vector<std::string>& devs) {
  DevNeighbours out;
  for (const nft::DevNeighbour& e : all) {
    if (std::find(devs.begin(), devs.end(), e.dev) != devs.end()) out.push_back(e);
  }
  return sorted(out);
}

// eth1 holds an entry in every state an entry of the table can be in, eth0.11 a few hundred
// permanent ones: more than one message of the kernel's answer.
class NeighbourTable : public NftTest {
 protected:
  void SetUp() override {
    NftTest::SetUp();
    add_veth("eth1");
    add_veth("eth0.11");
    add_neighbour("10.0.10.5", MAC5, "eth1", "stale");
    add_neighbour("10.0.10.6", "02:00:00:00:00:06", "eth1", "failed");
    add_neighbour("10.0.10.7", MAC7, "eth1", "permanent");
    add_neighbour("10.0.10.8", "02:00:00:00:00:08", "eth1", "noarp");
    add_neighbour("10.0.10.9", "", "eth1", "incomplete");
    add_neighbour("10.0.10.10", "", "eth1", "failed");
    add_neighbour("10.0.10.11", "", "eth1", "none");
    add_neighbour("10.0.10.12", "02:AA:00:00:00:0C", "eth1", "stale");
    add_neighbour("10.0.10.13", MAC5, "eth1", "permanent");
    add_neighbour("fe80::5", MAC5, "eth1", "stale");
    std::string batch;
    for (int i = 0; i < 300; ++i) {
      batch += fmt::format(
          "neigh replace 10.0.{}.{} lladdr 02:00:00:00:{:02x}:{:02x} dev eth0.11 "
          "nud permanent\n",
          11 + i / 250, i % 250 + 1, i / 256, i % 256);
    }
    host_ok({"ip", "-batch", "-"}, batch);
    add_neighbour("10.0.11.20", MAC20, "eth0.11", "stale");
  }
};

}  // namespace

namespace taluvex::nft {
void PrintTo(const Neighbour& n, std::ostream* os) {
  *os << n.ip << " " << n.mac << " [" << text::join(n.state, ",") << "]";
}
void PrintTo(const DevNeighbour& n, std::ostream* os) {
  *os << n.dev << ": ";
  PrintTo(n.neighbour, os);
}
}  // namespace taluvex::nft

// The answers are what ip lists, NOARP, FAILED, INCOMPLETE, stateless and IPv6 entries left
// out; and they come without running it (a stand-in that would answer nothing replaces it).
TEST_F(NeighbourTable, AgreesWithIpOnEveryState) {
  const DevNeighbours ip_all = on(ip_listing(), {"eth1", "eth0.11"});
  const Neighbours expected_eth1{{"10.0.10.12", "02:aa:00:00:00:0c", {"STALE"}},
                                 {"10.0.10.13", MAC5, {"PERMANENT"}},
                                 {"10.0.10.5", MAC5, {"STALE"}},
                                 {"10.0.10.7", MAC7, {"PERMANENT"}}};
  Neighbours ip_eth1;
  for (const auto& e : on(ip_all, {"eth1"})) ip_eth1.push_back(e.neighbour);
  ASSERT_EQ(ip_eth1, expected_eth1) << "the reference itself";
  ASSERT_EQ(on(ip_all, {"eth0.11"}).size(), 300u);

  // Every state on eth1, an address with no entry, and addresses asked on the wrong interface.
  std::vector<std::pair<std::string, std::string>> asked{{"eth1", "10.0.10.20"},
                                                         {"eth1", "10.0.11.20"},
                                                         {"eth0.11", "10.0.11.20"},
                                                         {"eth0.11", "10.0.11.1"},
                                                         {"eth0.11", "10.0.10.5"}};
  for (int last = 5; last <= 13; ++last)
    asked.emplace_back("eth1", fmt::format("10.0.10.{}", last));
  std::vector<std::optional<std::string>> ip_lookups;
  for (const auto& [dev, ip] : asked) {
    const nlohmann::json found = ip_json({"dev", dev, "to", ip});
    ip_lookups.push_back(found.empty() || !found[0].contains("lladdr")
                             ? std::nullopt
                             : std::optional<std::string>(found[0]["lladdr"]));
  }
  EXPECT_EQ(ip_lookups[2], MAC20) << "the reference itself";

  FakeCommands fake;
  const ScopedMount ip_stand_in = stand_in("/usr/sbin/ip");
  fake.answer("ip", "[]");
  EXPECT_EQ(on(nft::all_neighbours().value(), {"eth1", "eth0.11"}), ip_all);
  EXPECT_EQ(sorted(nft::neighbours("eth1")), expected_eth1);
  EXPECT_EQ(nft::neighbours("eth0.11").size(), 300u);
  EXPECT_EQ(nft::get_arp_macs("eth1"), (Macs{MAC5, MAC7, "02:aa:00:00:00:0c"}));
  for (std::size_t i = 0; i < asked.size(); ++i) {
    EXPECT_EQ(nft::lookup_mac_for_ip(asked[i].second, asked[i].first), ip_lookups[i])
        << asked[i].first << " " << asked[i].second;
  }
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(NeighbourTable, EachInterfaceHasItsOwnEntries) {
  EXPECT_EQ(nft::lookup_mac_for_ip("10.0.11.20", "eth0.11"), MAC20);
  EXPECT_EQ(nft::lookup_mac_for_ip("10.0.11.20", "eth1"), std::nullopt);
  EXPECT_EQ(nft::lookup_mac_for_ip("10.0.10.5"), MAC5) << "eth1 by default";
  EXPECT_EQ(nft::get_arp_macs("eth0.11").count(MAC20), 1u);

  // An interface that does not exist: nothing, and only a debug line for the lookup.
  LogCapture logs;
  EXPECT_EQ(nft::get_arp_macs("eth9"), Macs{});
  EXPECT_EQ(nft::neighbours("eth9"), Neighbours{});
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_EQ(nft::lookup_mac_for_ip("10.0.10.5", "eth9"), std::nullopt);
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{"neighbour lookup for 10.0.10.5: no interface eth9"}));
  EXPECT_EQ(logs.levels(), (std::vector<std::string>{"DEBUG"}));
}

// The device at an address is looked up on the link the box's routes reach it by: nothing for
// an address behind a gateway (whatever entry the table holds for it), the box's own, one
// without a route, or an entry without a MAC.
TEST_F(NeighbourTable, TheDeviceAtAnAddressOnTheLinkItsRouteLeavesBy) {
  for (const char* peer : {"eth1-p", "eth0.11-p"}) host_ok({"ip", "link", "set", peer, "up"});
  host_ok({"ip", "addr", "replace", "10.0.10.1/24", "dev", "eth1"});
  host_ok({"ip", "addr", "replace", "10.0.11.1/24", "dev", "eth0.11"});
  host_ok({"ip", "route", "replace", "198.51.100.0/24", "via", "10.0.10.5"});
  add_neighbour("198.51.100.7", MAC7, "eth1", "permanent");
  const struct {
    const char* ip;
    std::optional<std::string> mac;
  } cases[] = {
      {"10.0.10.5", MAC5},          {"10.0.10.7", MAC7},        {"10.0.11.20", MAC20},
      {"10.0.10.6", std::nullopt},  {"10.0.10.9", std::nullopt}, {"10.0.10.99", std::nullopt},
      {"198.51.100.7", std::nullopt}, {"10.0.10.1", std::nullopt}, {"127.0.0.1", std::nullopt},
      {"192.0.2.1", std::nullopt},  {"10.0.10.05", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(nft::lookup_mac_of_peer(c.ip), c.mac) << c.ip;
}

// The thread keeps its socket and the interface's index between lookups: an interface made
// anew under the same name (a new index), or after the old one was renamed, is still found,
// and a list of interfaces is asked in turn, the first that exists answering (the LAN's, else
// its fallback).
TEST_F(NeighbourTable, AnInterfaceMadeAnewAndTheFirstThatExists) {
  EXPECT_EQ(nft::lookup_mac_for_ip("10.0.11.20", "eth0.11"), MAC20);
  host_ok({"ip", "link", "del", "eth0.11"});
  EXPECT_EQ(nft::lookup_mac_for_ip("10.0.11.20", "eth0.11"), std::nullopt);
  add_veth("eth0.11");
  add_neighbour("10.0.11.20", MAC7, "eth0.11", "stale");
  EXPECT_EQ(nft::lookup_mac_for_ip("10.0.11.20", "eth0.11"), MAC7);
  host_ok({"ip", "link", "del", "eth0.11"});
  add_veth("eth0.11");
  add_neighbour("10.0.11.20", MAC20, "eth0.11", "stale");
  EXPECT_EQ(nft::lookup_mac_for_ip("10.0.11.20", "eth0.11"), MAC20) << "asked again at once";
  // Renamed, it keeps its index: a new interface of the old name is asked, not the renamed one.
  host_ok({"ip", "link", "set", "eth0.11", "down"});
  host_ok({"ip", "link", "set", "eth0.11", "name", "eth0.12"});
  host_ok({"ip", "link", "add", "eth0.11", "type", "veth", "peer", "name", "eth0.11-q"});
  host_ok({"ip", "link", "set", "eth0.11", "up"});
  add_neighbour("10.0.11.21", MAC7, "eth0.11", "stale");
  EXPECT_EQ(nft::lookup_mac_for_ip("10.0.11.21", "eth0.11"), MAC7);
  EXPECT_EQ(nft::lookup_mac_for_ip("10.0.11.20", "eth0.11"), std::nullopt);
  host_ok({"ip", "link", "del", "eth0.12"});

  using Ifaces = std::vector<std::string>;
  const struct {
    Ifaces ifaces;
    std::optional<std::string> mac;
  } cases[] = {
      {{"eth1", "eth0.11"}, MAC5},
      {{"eth9", "eth0.11"}, std::nullopt},  // 10.0.10.5 has no entry there
      {{"eth9", "eth1"}, MAC5},
      {{"eth1;x", "eth1"}, MAC5},
      {{"eth9", "eth8"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nft::lookup_mac_for_ip("10.0.10.5", c.ifaces), c.mac) << taluvex::text::join(c.ifaces, ",");
  }
}

TEST_F(NeighbourTable, RefusedArguments) {
  LogCapture logs;
  for (const char* iface : {"eth1;x", "abcdefghijklmnop", "", "eth 1"}) {
    EXPECT_EQ(nft::get_arp_macs(iface), Macs{}) << iface;
    EXPECT_EQ(nft::neighbours(iface), Neighbours{}) << iface;
    EXPECT_EQ(nft::lookup_mac_for_ip("10.0.10.5", iface), std::nullopt) << iface;
  }
  for (const char* ip : {"999.1.1.1", "10.0.10.05", "", "10.0.10.5 ", "host.lan", "fe80::5"}) {
    EXPECT_EQ(nft::lookup_mac_for_ip(ip), std::nullopt) << ip;
  }
  EXPECT_TRUE(logs.contains("neighbour lookup refused: invalid interface name: 'eth1;x'"));
  EXPECT_TRUE(logs.contains("neighbour lookup refused: invalid IPv4 address: '10.0.10.05'"));
  EXPECT_EQ(logs.count("neighbour lookup refused: "), 10u);
  EXPECT_EQ(logs.levels(), std::vector<std::string>(10, "DEBUG"));
}

// A read that fails is never an empty table: the listing says why, the others log it.
TEST_F(NeighbourTable, AFailedReadIsNoEmptyTable) {
  LogCapture logs;
  std::string failure;
  std::optional<DevNeighbours> all;
  std::optional<std::string> lookup = "unset";
  Neighbours listing{{"unset", "", {}}};
  without_neighbour_reads([&] {
    all = nft::all_neighbours(failure);
    lookup = nft::lookup_mac_for_ip("10.0.10.5");
    listing = nft::neighbours("eth1");
  });
  EXPECT_EQ(all, std::nullopt);
  EXPECT_EQ(failure, "rtnetlink socket: Permission denied");
  EXPECT_EQ(lookup, std::nullopt);
  EXPECT_EQ(listing, Neighbours{});
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{
                "neighbour lookup for 10.0.10.5 failed: rtnetlink socket: Permission denied",
                "neighbour listing for eth1 failed: rtnetlink socket: Permission denied"}));
  EXPECT_EQ(logs.levels(), (std::vector<std::string>{"WARNING", "WARNING"}));
  EXPECT_EQ(nft::lookup_mac_for_ip("10.0.10.5"), MAC5) << "this thread still reads it";
}

TEST(NeighbourPresence, FailedAndIncompleteAreAbsent) {
  EXPECT_TRUE(nft::is_present({"10.0.10.5", MAC5, {"STALE"}}));
  EXPECT_TRUE(nft::is_present({"10.0.10.5", MAC5, {}}));
  EXPECT_FALSE(nft::is_present({"10.0.10.5", MAC5, {"DELAY", "INCOMPLETE"}}));
  EXPECT_FALSE(nft::is_present({"10.0.10.5", MAC5, {"FAILED"}}));
}
