// Per-client classes on real trees (real tc on veth pairs named eth1, eth0, eth0.11,
// eth0.12), read back from the kernel; the tc stand-in answers the fw filters this kernel
// lacks, records every command and makes the failures a test needs. Also the listing and the
// batched re-shaping of many clients.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <map>
#include <memory>

#include "common/base/log.hpp"
#include "common/firewall/tc.hpp"
#include "common/lan/remote_vendos.hpp"
#include "support.hpp"

namespace tc = taluvex::tc;
namespace rv = taluvex::remote_vendos;
namespace fs = std::filesystem;
using taluvex::testing::FakeCommands;
using taluvex::testing::LogCapture;
using taluvex::testing::ScopedMount;
using taluvex::testing::ScopedVeth;
using taluvex::testing::TcStandIn;
using Lines = std::vector<std::string>;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

namespace {

class TcClients : public ::testing::Test {
 protected:
  // The interfaces outlive the tests: each test starts from freshly built trees.
  static void SetUpTestSuite() {
    for (const char* name : {"eth1", "eth0", "eth0.11", "eth0.12"}) {
      ifaces_.push_back(std::make_unique<ScopedVeth>(name));
    }
  }
  static void TearDownTestSuite() { ifaces_.clear(); }

  void SetUp() override {
    taluvex::testing::fresh_db();
    rv::insert_row(11);
    rv::insert_row(12);
    stand_in_ = std::make_unique<TcStandIn>(fake_);
    tc::setup_root_qdiscs(50000, 20000);
    ran_ = stand_in_->commands().size();
  }
  void TearDown() override { taluvex::log::get("taluvex-tc")->set_level(spdlog::level::info); }

  // The commands since the fixture built the trees.
  std::vector<Lines> commands() const {
    const std::vector<Lines> all = stand_in_->commands();
    return {all.begin() + static_cast<std::ptrdiff_t>(ran_), all.end()};
  }
  std::vector<Lines> fw_commands() const {
    std::vector<Lines> out;
    for (const Lines& c : commands()) {
      if (std::find(c.begin(), c.end(), "fw") != c.end()) out.push_back(c);
    }
    return out;
  }
  // Classes and u32 filters on every interface.
  std::map<std::string, Lines> kernel_state() const {
    std::map<std::string, Lines> state;
    for (const char* iface : {"eth1", "eth0", "eth0.11", "eth0.12"}) {
      state[iface] = TcStandIn::classes(iface);
      const Lines filters = TcStandIn::u32_filters(iface);
      state[iface].insert(state[iface].end(), filters.begin(), filters.end());
    }
    return state;
  }

  static inline std::vector<std::unique_ptr<ScopedVeth>> ifaces_;
  FakeCommands fake_;
  std::unique_ptr<TcStandIn> stand_in_;
  std::size_t ran_ = 0;
};

Lines client_classes(const std::string& iface) {
  Lines out;
  for (const std::string& c : TcStandIn::classes(iface)) {
    if (!c.starts_with("1:1 ") && !c.starts_with("1:ffff ") && !c.starts_with("1:100 ") &&
        !c.starts_with("1:200 ")) {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

TEST_F(TcClients, AddingAPrimaryLanClient) {
  LogCapture logs;
  tc::add_client_class("10.0.10.150", 5000, 1000);
  EXPECT_EQ(
      commands(),
      (std::vector<Lines>{{"class", "add", "dev", "eth1", "parent", "1:1", "classid", "1:96", "htb",
                           "rate", "8kbit", "ceil", "5000kbit"},
                          {"filter", "add", "dev", "eth1", "protocol", "ip", "parent", "1:", "prio",
                           "1", "u32", "match", "ip", "dst", "10.0.10.150/32", "flowid", "1:96"},
                          {"class", "add", "dev", "eth0", "parent", "1:1", "classid", "1:96", "htb",
                           "rate", "8kbit", "ceil", "1000kbit"},
                          {"filter", "add", "dev", "eth0", "protocol", "ip", "parent", "1:", "prio",
                           "1", "handle", "150", "fw", "flowid", "1:96"}}));
  EXPECT_EQ(logs.lines(),
            Lines{"shaping 10.0.10.150 \u2192 1:96 (vlan=None): down=5000 kbps up=1000 kbps"});
  EXPECT_EQ(client_classes("eth1"), Lines{"1:96 parent 1:1 rate 8Kbit ceil 5Mbit"});
  EXPECT_EQ(TcStandIn::u32_filters("eth1"), Lines{"10.0.10.150 1:96"});
  EXPECT_EQ(client_classes("eth0"), Lines{"1:96 parent 1:1 rate 8Kbit ceil 1Mbit"});
  EXPECT_THAT(tc::list_client_classes(),
              ElementsAre(tc::ClientClass{"1:96", 150, "8Kbit", "5Mbit"}));

  // Adding it again keeps the class and its ceilings: "already there" is success.
  logs.clear();
  tc::add_client_class("10.0.10.150", 9000, 9000);
  EXPECT_EQ(client_classes("eth1"), Lines{"1:96 parent 1:1 rate 8Kbit ceil 5Mbit"});
  EXPECT_EQ(logs.lines(),
            Lines{"shaping 10.0.10.150 \u2192 1:96 (vlan=None): down=9000 kbps up=9000 kbps"});
}

TEST_F(TcClients, AddingASegmentClient) {
  tc::add_client_class("10.0.12.105", 3000, 0, 12);
  EXPECT_EQ(commands().at(0).at(3), "eth0.12");
  EXPECT_EQ(commands().at(2), (Lines{"class", "add", "dev", "eth0", "parent", "1:200", "classid",
                                     "1:269", "htb", "rate", "8kbit", "ceil", "1kbit"}));
  EXPECT_EQ(fw_commands(),
            (std::vector<Lines>{{"filter", "add", "dev", "eth0", "protocol", "ip", "parent",
                                 "1:", "prio", "1", "handle", "617", "fw", "flowid", "1:269"}}));
  EXPECT_EQ(client_classes("eth0.12"), Lines{"1:269 parent 1:1 rate 8Kbit ceil 3Mbit"});
  EXPECT_EQ(TcStandIn::u32_filters("eth0.12"), Lines{"10.0.12.105 1:269"});
  EXPECT_EQ(client_classes("eth0"), Lines{"1:269 parent 1:200 rate 8Kbit ceil 1Kbit"});
}

TEST_F(TcClients, RemovalTakesOnlyThatClientsObjects) {
  taluvex::log::get("taluvex-tc")->set_level(spdlog::level::debug);
  tc::add_client_class("10.0.10.150", 5000, 1000);
  tc::add_client_class("10.0.10.150", 5000, 1000);  // a second identical filter
  tc::add_client_class("10.0.10.151", 4000, 2000);
  tc::add_client_class("10.0.10.15", 4000, 2000);  // a0000a0f: a prefix of a000a96's text
  ASSERT_EQ(TcStandIn::u32_filters("eth1"),
            (Lines{"10.0.10.15 1:f", "10.0.10.150 1:96", "10.0.10.150 1:96", "10.0.10.151 1:97"}));
  const std::size_t before = commands().size();
  LogCapture logs;
  tc::remove_client_class("10.0.10.150");

  const std::vector<Lines> all = commands();
  const std::vector<Lines> removal(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  ASSERT_EQ(removal.size(), 6u);
  EXPECT_EQ(removal[0], (Lines{"-j", "filter", "show", "dev", "eth1", "parent", "1:"}));
  for (int i : {1, 2}) {
    EXPECT_THAT(removal[i],
                ElementsAre("filter", "del", "dev", "eth1", "parent", "1:", "protocol", "ip",
                            "prio", "1", "handle", ::testing::StartsWith("800::"), "u32"));
  }
  EXPECT_EQ(removal[3], (Lines{"filter", "del", "dev", "eth0", "parent", "1:", "protocol", "ip",
                               "prio", "1", "handle", "150", "fw", "flowid", "1:96"}));
  EXPECT_EQ(removal[4], (Lines{"class", "del", "dev", "eth1", "classid", "1:96"}));
  EXPECT_EQ(removal[5], (Lines{"class", "del", "dev", "eth0", "classid", "1:96"}));
  EXPECT_EQ(logs.count("unshaped 10.0.10.150 (class 1:96, vlan=None)"), 1u);
  EXPECT_EQ(logs.count(" del on "), 0u);  // nothing failed

  EXPECT_EQ(TcStandIn::u32_filters("eth1"), (Lines{"10.0.10.15 1:f", "10.0.10.151 1:97"}));
  EXPECT_EQ(client_classes("eth1"), (Lines{"1:97 parent 1:1 rate 8Kbit ceil 4Mbit",
                                           "1:f parent 1:1 rate 8Kbit ceil 4Mbit"}));
  EXPECT_EQ(client_classes("eth0"), (Lines{"1:97 parent 1:1 rate 8Kbit ceil 2Mbit",
                                           "1:f parent 1:1 rate 8Kbit ceil 2Mbit"}));

  // Nothing left to remove: what is absent counts as deleted, and only the info line shows.
  logs.clear();
  tc::remove_client_class("10.0.10.150");
  Lines shown;
  for (const std::string& line : logs.lines()) {
    if (!line.starts_with("tc: ")) shown.push_back(line);
  }
  EXPECT_EQ(shown, Lines{"unshaped 10.0.10.150 (class 1:96, vlan=None)"});
}

TEST_F(TcClients, RemovalWithAnotherVlanLeavesTheClient) {
  tc::add_client_class("10.0.10.150", 5000, 1000);
  const auto before = kernel_state();
  LogCapture logs;
  tc::remove_client_class("10.0.10.150", 11);
  EXPECT_EQ(kernel_state(), before);
  EXPECT_TRUE(logs.contains("unshaped 10.0.10.150 (class 1:196, vlan=11)"));
  EXPECT_EQ(commands().back(), (Lines{"class", "del", "dev", "eth0", "classid", "1:196"}));
}

TEST_F(TcClients, RemovalOnAMissingInterfaceOrAnUnreadableListing) {
  taluvex::log::get("taluvex-tc")->set_level(spdlog::level::debug);
  LogCapture logs;
  tc::remove_client_class("10.0.13.7", 13);
  EXPECT_TRUE(logs.contains(
      "tc filter del on eth0.13 for 10.0.13.7: tc failed: Cannot find device \"eth0.13\""));
  EXPECT_EQ(commands().size(), 4u);  // the listing, the fw filter and the two classes

  logs.clear();
  stand_in_->fail("-j filter show", "Error: scripted failure.");
  tc::add_client_class("10.0.10.150", 5000, 1000);
  tc::remove_client_class("10.0.10.150");
  EXPECT_TRUE(
      logs.contains("tc filter del on eth1 for 10.0.10.150: tc failed: Error: scripted failure."));
  // The rest still ran; the download class stays, held by its filter.
  EXPECT_TRUE(
      logs.contains("tc class del on eth1 for 10.0.10.150: tc failed: Error: HTB class in use."));
  EXPECT_EQ(client_classes("eth0"), Lines{});
  EXPECT_TRUE(logs.contains("unshaped 10.0.10.150 (class 1:96, vlan=None)"));
}

TEST_F(TcClients, InvalidAddressesRunNothing) {
  LogCapture logs;
  for (const char* bad : {"10.0.10.256", "10.0.10", "10.0.010.5", " 10.0.10.5", "10.0.10.5\n"}) {
    tc::add_client_class(bad, 1000, 1000);
    tc::remove_client_class(bad, 11);
  }
  EXPECT_EQ(commands(), std::vector<Lines>{});
  EXPECT_EQ(logs.levels(), Lines(10, "WARNING"));
  EXPECT_EQ(logs.lines()[0], "add_client_class: invalid IPv4 address: '10.0.10.256'");
  EXPECT_EQ(logs.lines()[1], "remove_client_class: invalid IPv4 address: '10.0.10.256'");
  EXPECT_EQ(logs.lines()[8], "add_client_class: invalid IPv4 address: '10.0.10.5\\n'");
}

TEST_F(TcClients, AMissingInterfaceCountsAsDone) {
  LogCapture logs;
  tc::add_client_class("10.0.13.7", 2000, 500, 13);
  EXPECT_EQ(commands().size(), 4u);
  EXPECT_EQ(logs.lines(),
            Lines{"shaping 10.0.13.7 \u2192 1:307 (vlan=13): down=2000 kbps up=500 kbps"});
  EXPECT_THAT(client_classes("eth0"), ElementsAre(::testing::StartsWith("1:307 ")));
}

TEST_F(TcClients, AFailedDownloadClassSkipsItsFilterNotTheUpload) {
  stand_in_->fail("dev eth1 parent 1:1 classid 1:96 htb", "RTNETLINK answers: Invalid argument");
  LogCapture logs;
  tc::add_client_class("10.0.10.150", 5000, 1000);
  ASSERT_EQ(commands().size(), 3u);
  EXPECT_EQ(commands()[1].at(3), "eth0");
  EXPECT_EQ(logs.lines(),
            (Lines{"tc download shaping for 10.0.10.150 failed: tc failed: RTNETLINK answers: "
                   "Invalid argument",
                   "shaping 10.0.10.150 \u2192 1:96 (vlan=None): down=5000 kbps up=1000 kbps"}));
  EXPECT_EQ(logs.levels(), (Lines{"WARNING", "INFO"}));
  EXPECT_EQ(TcStandIn::u32_filters("eth1"), Lines{});
}

TEST_F(TcClients, ListingLeavesOutTheTreesOwnClasses) {
  tc::add_client_class("10.0.10.116", 1000, 5000);
  tc::add_client_class("10.0.12.105", 1000, 3000, 12);
  EXPECT_EQ(TcStandIn::classes("eth0").size(), 6u);  // 1:1 1:ffff 1:100 1:200 1:74 1:269
  EXPECT_THAT(tc::list_client_classes("eth0"),
              UnorderedElementsAre(tc::ClientClass{"1:74", 116, "8Kbit", "5Mbit"},
                                   tc::ClientClass{"1:269", 617, "8Kbit", "3Mbit"}));
  EXPECT_TRUE(tc::list_client_classes("eth0.11").empty());

  LogCapture logs;
  EXPECT_TRUE(tc::list_client_classes("eth7").empty());
  ScopedMount hide_sbin("tmpfs", fs::path(tc::TC_BIN).parent_path(), "tmpfs", 0);
  EXPECT_TRUE(tc::list_client_classes("eth0").empty());
  EXPECT_EQ(logs.lines(), Lines{});
}

std::vector<tc::ClientCap> spread_clients(int count) {
  std::vector<tc::ClientCap> clients;
  for (int i = 0; i < count; ++i) {
    const std::optional<std::int64_t> vlan =
        i % 3 == 0 ? std::nullopt : std::optional<std::int64_t>(10 + i % 3);
    const std::string ip =
        "10.0." + std::to_string(vlan.value_or(10)) + "." + std::to_string(2 + i);
    clients.push_back({ip, 1000 * (1 + i % 5), 1000 * (1 + i % 4), vlan});
  }
  return clients;
}

// A rebuild re-shapes every active client in two tc processes: the classes, then the
// filters of those whose class went in. A client in the middle cannot get its download
// class (so it gets no download filter), another not its fw filter: both are logged and
// returned, everyone else is shaped.
TEST_F(TcClients, BatchOfTwoHundredClients) {
  const std::vector<tc::ClientCap> clients = spread_clients(200);
  // Client 100 is 10.0.11.102 (class 1:166), client 150 is 10.0.10.152 (class 1:98).
  stand_in_->fail("dev eth0.11 parent 1:1 classid 1:166 htb", "Error: scripted failure.");
  stand_in_->fail("handle 152 fw", "Error: fw scripted failure.");
  LogCapture logs;
  const std::vector<tc::ClientCap> failed = tc::add_client_classes(clients);

  EXPECT_EQ(stand_in_->processes(), 5u + 2u);
  EXPECT_EQ(failed, (std::vector<tc::ClientCap>{clients[100], clients[150]}));
  std::map<std::string, Lines> classes, filters;
  std::vector<Lines> fw;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const tc::ClientCap& c = clients[i];
    const std::string id = tc::client_class_id(c.ip, c.vlan);
    const std::string down = tc::download_iface_for_vlan(c.vlan);
    const std::string parent = tc::vendo_parent_id(tc::vendo_index_for_vlan(c.vlan));
    if (i != 100) {
      classes[down].push_back(id + " parent 1:1 rate 8Kbit ceil " +
                              std::to_string(c.down_kbps / 1000) + "Mbit");
      filters[down].push_back(c.ip + " " + id);
    }
    classes["eth0"].push_back(id + " parent " + parent + " rate 8Kbit ceil " +
                              std::to_string(c.up_kbps / 1000) + "Mbit");
    fw.push_back({"filter", "add", "dev", "eth0", "protocol", "ip", "parent", "1:", "prio", "1",
                  "handle", std::to_string(tc::class_minor_for_ip(c.ip, c.vlan)), "fw", "flowid",
                  id});
  }
  for (auto& [iface, expected] : classes) {
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(client_classes(iface), expected) << iface;
  }
  for (auto& [iface, expected] : filters) {
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(TcStandIn::u32_filters(iface), expected) << iface;
  }
  EXPECT_EQ(classes["eth0.11"].size(), 66u);
  EXPECT_EQ(fw_commands(), fw);

  const Lines lines = logs.lines();
  ASSERT_EQ(lines.size(), 202u);
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(),
                 "tc download shaping for 10.0.11.102 failed: tc failed: Error: scripted failure."),
      1);
  EXPECT_EQ(std::count(
                lines.begin(), lines.end(),
                "tc upload shaping for 10.0.10.152 failed: tc failed: Error: fw scripted failure."),
            1);
  EXPECT_EQ(lines.back(),
            "shaping 10.0.11.201 \u2192 1:1c9 (vlan=11): down=5000 kbps up=4000 kbps");
}

// The same clients one add at a time and batched: same classes, filters, fw commands and
// log lines, a refused class and a refused fw filter included.
TEST_F(TcClients, BatchedClientsAgreeWithSingleAdds) {
  const std::vector<tc::ClientCap> clients = spread_clients(12);
  stand_in_->fail("dev eth0.12 parent 1:1 classid 1:207 htb", "Error: scripted failure.");
  stand_in_->fail("handle 5 fw", "Error: fw scripted failure.");
  const auto reshape = [&](bool batched) {
    tc::setup_root_qdiscs(50000, 20000);
    LogCapture logs;
    const std::size_t processes = stand_in_->processes();
    const std::size_t fw_before = fw_commands().size();
    std::vector<tc::ClientCap> failed;
    if (batched) {
      failed = tc::add_client_classes(clients);
    } else {
      for (const tc::ClientCap& c : clients)
        tc::add_client_class(c.ip, c.down_kbps, c.up_kbps, c.vlan);
    }
    const std::vector<Lines> fw = fw_commands();
    return std::make_tuple(
        kernel_state(), logs.lines(), stand_in_->processes() - processes,
        std::vector<Lines>(fw.begin() + static_cast<std::ptrdiff_t>(fw_before), fw.end()), failed);
  };
  const auto [single_state, single_logs, single_processes, single_fw, unused] = reshape(false);
  const auto [batch_state, batch_logs, batch_processes, batch_fw, failed] = reshape(true);

  EXPECT_EQ(batch_state, single_state);
  EXPECT_EQ(batch_logs, single_logs);
  EXPECT_EQ(batch_fw, single_fw);
  EXPECT_EQ(single_processes, 12u * 4 - 1);
  EXPECT_EQ(batch_processes, 2u);
  EXPECT_EQ(failed, (std::vector<tc::ClientCap>{clients[3], clients[5]}));
  EXPECT_EQ(batch_logs.size(), 14u);
}

// The end of many sessions: the same removals one client at a time and batched leave the
// same classes and filters and log the same lines per client, with a duplicate download
// filter, a refused fw filter deletion, a client on a missing interface, one never shaped and
// an invalid address among them. The batch lists each download interface once.
TEST_F(TcClients, BatchedRemovalsAgreeWithSingleRemovals) {
  taluvex::log::get("taluvex-tc")->set_level(spdlog::level::debug);
  const std::vector<tc::ClientCap> clients = spread_clients(12);
  // The batch refuses an invalid address before it runs anything: first here, so that both
  // ways log in the same order.
  std::vector<tc::ClientAddress> ending{{"10.0.10.300", std::nullopt}};
  for (std::size_t i = 0; i < clients.size(); i += 2) {
    ending.push_back({clients[i].ip, clients[i].vlan});
  }
  // Client 6 is 10.0.10.8 (class 1:8, fw handle 8).
  ending.push_back({"10.0.13.7", 13});
  ending.push_back({"10.0.10.99", std::nullopt});
  stand_in_->fail("del dev eth0 parent 1: protocol ip prio 1 handle 8 fw",
                  "Error: fw scripted failure.");
  const auto end_sessions = [&](bool batched) {
    tc::setup_root_qdiscs(50000, 20000);
    EXPECT_EQ(tc::add_client_classes(clients), std::vector<tc::ClientCap>{});
    tc::add_client_class(clients[6].ip, 1000, 1000, clients[6].vlan);  // a duplicate filter
    LogCapture logs;
    const std::size_t processes = stand_in_->processes();
    if (batched) {
      tc::remove_client_classes(ending);
    } else {
      for (const tc::ClientAddress& c : ending) tc::remove_client_class(c.ip, c.vlan);
    }
    Lines shown;
    for (const std::string& line : logs.lines()) {
      if (!line.starts_with("tc: ") && !line.starts_with("tc batch ")) shown.push_back(line);
    }
    return std::make_tuple(kernel_state(), shown, stand_in_->processes() - processes);
  };
  const auto [single_state, single_logs, single_processes] = end_sessions(false);
  const auto [batch_state, batch_logs, batch_processes] = end_sessions(true);

  EXPECT_EQ(batch_state, single_state);
  EXPECT_EQ(batch_logs, single_logs);
  EXPECT_EQ(batch_processes, 4u + 2u) << "eth1, eth0.11, eth0.12 and eth0.13 listed once each";
  EXPECT_GT(single_processes, 8u * 4);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const std::string id = tc::client_class_id(clients[i].ip, clients[i].vlan);
    const std::string down = tc::download_iface_for_vlan(clients[i].vlan);
    const Lines& down_state = batch_state.at(down);
    const bool kept = std::any_of(down_state.begin(), down_state.end(),
                                  [&](const std::string& l) { return l.starts_with(id + " "); });
    EXPECT_EQ(kept, i % 2 == 1) << clients[i].ip;
  }
  EXPECT_NE(
      std::find(batch_logs.begin(), batch_logs.end(),
                "tc filter del on eth0 for 10.0.10.8: tc failed: Error: fw scripted failure."),
      batch_logs.end());
  EXPECT_NE(std::find(batch_logs.begin(), batch_logs.end(),
                      "tc filter del on eth0.13 for 10.0.13.7: tc failed: Cannot find device "
                      "\"eth0.13\""),
            batch_logs.end());
  EXPECT_EQ(batch_logs.front(), "remove_client_class: invalid IPv4 address: '10.0.10.300'");
  EXPECT_EQ(batch_logs.back(), "unshaped 10.0.10.99 (class 1:63, vlan=None)");
}

TEST_F(TcClients, BatchReportsInvalidAddressesAndAnEmptyList) {
  LogCapture logs;
  EXPECT_EQ(tc::add_client_classes({}), std::vector<tc::ClientCap>{});
  EXPECT_EQ(stand_in_->processes(), 5u);  // the fixture's trees only
  const std::vector<tc::ClientCap> failed = tc::add_client_classes(
      {{"10.0.10.300", 1000, 1000, std::nullopt}, {"10.0.10.7", 1000, 1000, std::nullopt}});
  EXPECT_EQ(failed, (std::vector<tc::ClientCap>{{"10.0.10.300", 1000, 1000, std::nullopt}}));
  EXPECT_EQ(logs.lines(),
            (Lines{"add_client_class: invalid IPv4 address: '10.0.10.300'",
                   "shaping 10.0.10.7 \u2192 1:7 (vlan=None): down=1000 kbps up=1000 kbps"}));
}
