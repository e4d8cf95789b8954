// Per-client classes on real trees (real tc on veth pairs named eth1, eth0, eth0.11,
// eth0.12), read back from the kernel; the tc stand-in answers the fw filters this kernel
// lacks, records every command and makes the failures a test needs. The removal speaks
// rtnetlink: its fw filter deletion, which this kernel answers "not found", shows in its debug
// lines, and its failures come from a thread without CAP_NET_ADMIN, from filters that still
// send to a class and from the seams another process acts in. A removal parks the classes,
// and the next add of their number makes them anew, never while a removal is under way. Also
// the listing and the batched re-shaping of many clients.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <system_error>

#include "common/base/ipv4.hpp"
#include "common/base/json.hpp"
#include "common/base/log.hpp"
#include "common/base/text.hpp"
#include "common/firewall/tc.hpp"
#include "common/firewall/tc/internal.hpp"
#include "common/lan/remote_vendos.hpp"
#include "nft_fixture.hpp"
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
using taluvex::testing::nft_fixture::host_ok;
using taluvex::testing::nft_fixture::without_net_admin;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

namespace {

// The parked classes of an interface by class id, each with what `tc -d class show` prints
// of it from its priority on (read word by word: a regular expression over a thousand lines
// costs seconds under the sanitizers).
std::map<std::string, std::string> parked_classes(const std::string& iface) {
  std::map<std::string, std::string> out;
  const std::string shown = TcStandIn::real({"-d", "class", "show", "dev", iface});
  for (const std::string& l : taluvex::text::split(shown, '\n')) {
    const std::vector<std::string> w = taluvex::text::split_space(l);
    if (w.size() < 7 || w[0] != "class" || w[1] != "htb" || w[3] != "parent" ||
        w[5] != "prio" || w[6] != "7") {
      continue;
    }
    out[w[2]] = taluvex::text::join(std::vector<std::string>(w.begin() + 5, w.end()), " ");
  }
  return out;
}

Lines parked_ids(const std::string& iface) {
  Lines out;
  for (const auto& [id, shown] : parked_classes(iface)) out.push_back(id);
  return out;
}

// The classes of an interface, a parked one marked " parked".
Lines marked_classes(const std::string& iface) {
  const std::map<std::string, std::string> parked = parked_classes(iface);
  Lines out;
  for (const std::string& c : TcStandIn::classes(iface)) {
    out.push_back(parked.contains(c.substr(0, c.find(' '))) ? c + " parked" : c);
  }
  return out;
}

// The live client classes of an interface: not the trees' own, not the parked ones.
Lines client_classes(const std::string& iface) {
  Lines out;
  for (const std::string& c : marked_classes(iface)) {
    if (!c.starts_with("1:1 ") && !c.starts_with("1:ffff ") && !c.starts_with("1:100 ") &&
        !c.starts_with("1:200 ") && !c.ends_with(" parked")) {
      out.push_back(c);
    }
  }
  return out;
}

// "prio 0 ceil 3Mbit": a class's priority and ceiling as the kernel holds them.
std::string prio_and_ceil(const std::string& iface, const std::string& class_id) {
  static const std::regex shown(R"(prio (\d+) .*?ceil (\S+))");
  const std::string line =
      TcStandIn::real({"-d", "class", "show", "dev", iface, "classid", class_id});
  std::smatch m;
  if (!std::regex_search(line, m, shown)) return "absent";
  return "prio " + m[1].str() + " ceil " + m[2].str();
}

// Sends three datagrams of 100 bytes to the client through eth1, each 142 bytes on the wire.
void send_to_lan_client(const std::string& ip) {
  host_ok({"ip", "link", "set", "eth1-p", "up"});
  host_ok({"ip", "link", "set", "eth1", "up"});
  host_ok({"ip", "address", "add", "10.0.10.1/24", "dev", "eth1"});
  host_ok({"ip", "neigh", "replace", ip, "lladdr", "02:00:00:00:00:96", "dev", "eth1", "nud",
           "permanent"});
  const int sock = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
  const std::string payload(100, 'x');
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sendto(sock, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to),
              100);
  }
  close(sock);
  host_ok({"ip", "address", "del", "10.0.10.1/24", "dev", "eth1"});
}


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
  // Classes (a parked one with " parked") and u32 filters on every interface.
  std::map<std::string, Lines> kernel_state() const {
    std::map<std::string, Lines> state;
    for (const char* iface : {"eth1", "eth0", "eth0.11", "eth0.12"}) {
      state[iface] = marked_classes(iface);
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

// The lines a removal logs, without the requests it sent.
Lines outcome_lines(const LogCapture& logs) {
  Lines shown;
  for (const std::string& line : logs.lines()) {
    if (!line.starts_with("rtnetlink: ")) shown.push_back(line);
  }
  return shown;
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
                           "1", "u32", "ht", "2:96:", "match", "ip", "dst", "10.0.10.150/32",
                           "flowid", "1:96"},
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

// The client's filters go and its two classes stay, parked: as `tc class change ... htb rate
// 8kbit ceil 1gbit prio 7` leaves a class, and listed no more.
TEST_F(TcClients, RemovalTakesOnlyThatClientsObjects) {
  taluvex::log::get("taluvex-tc")->set_level(spdlog::level::debug);
  tc::add_client_class("10.0.10.150", 5000, 1000);
  tc::add_client_class("10.0.10.150", 5000, 1000);  // a second identical filter
  tc::add_client_class("10.0.10.151", 4000, 2000);
  tc::add_client_class("10.0.10.15", 4000, 2000);  // 10.0.10.15 and 1:f: other numbers alike
  ASSERT_EQ(TcStandIn::u32_filters("eth1"),
            (Lines{"10.0.10.15 1:f", "10.0.10.150 1:96", "10.0.10.150 1:96", "10.0.10.151 1:97"}));
  const std::size_t processes = stand_in_->processes();
  LogCapture logs;
  tc::remove_client_class("10.0.10.150");

  EXPECT_EQ(stand_in_->processes(), processes);
  EXPECT_THAT(logs.lines(),
              ElementsAre(::testing::MatchesRegex("rtnetlink: filter del dev eth1 parent 1: "
                                                  "protocol ip prio 1 handle 2:96:8.. u32"),
                          ::testing::MatchesRegex("rtnetlink: filter del dev eth1 parent 1: "
                                                  "protocol ip prio 1 handle 2:96:8.. u32"),
                          "rtnetlink: filter del dev eth0 parent 1: protocol ip prio 1 handle "
                          "150 fw",
                          "rtnetlink: class change dev eth1 classid 1:96 htb rate 8kbit ceil "
                          "1gbit prio 7",
                          "rtnetlink: class change dev eth0 classid 1:96 htb rate 8kbit ceil "
                          "1gbit prio 7",
                          "unshaped 10.0.10.150 (class 1:96, vlan=None)"));

  EXPECT_EQ(TcStandIn::u32_filters("eth1"), (Lines{"10.0.10.15 1:f", "10.0.10.151 1:97"}));
  EXPECT_EQ(client_classes("eth1"), (Lines{"1:97 parent 1:1 rate 8Kbit ceil 4Mbit",
                                           "1:f parent 1:1 rate 8Kbit ceil 4Mbit"}));
  EXPECT_EQ(client_classes("eth0"), (Lines{"1:97 parent 1:1 rate 8Kbit ceil 2Mbit",
                                           "1:f parent 1:1 rate 8Kbit ceil 2Mbit"}));
  EXPECT_THAT(tc::list_client_classes(std::string("eth0")),
              UnorderedElementsAre(tc::ClientClass{"1:97", 0x97, "8Kbit", "2Mbit"},
                                   tc::ClientClass{"1:f", 0xf, "8Kbit", "2Mbit"}));
  // The same class as tc's own change makes of another.
  TcStandIn::real({"class", "add", "dev", "eth1", "parent", "1:1", "classid", "1:fe", "htb", "rate",
                   "8kbit", "ceil", "3mbit"});
  TcStandIn::real({"class", "change", "dev", "eth1", "classid", "1:fe", "htb", "rate", "8kbit",
                   "ceil", "1gbit", "prio", "7"});
  const std::map<std::string, std::string> parked = parked_classes("eth1");
  EXPECT_EQ(parked.size(), 2u);
  EXPECT_THAT(parked.at("1:96"), ::testing::HasSubstr("rate 8Kbit ceil 1Gbit"));
  EXPECT_EQ(parked.at("1:96"), parked.at("1:fe"));
  EXPECT_EQ(parked_classes("eth0"),
            (std::map<std::string, std::string>{{"1:96", parked.at("1:fe")}}));

  // Nothing left to remove: what is absent or parked counts as done, and only the info line
  // shows; a never-shaped address the same.
  logs.clear();
  tc::remove_client_class("10.0.10.150");
  tc::remove_client_class("10.0.10.99");
  EXPECT_EQ(outcome_lines(logs), (Lines{"unshaped 10.0.10.150 (class 1:96, vlan=None)",
                                        "unshaped 10.0.10.99 (class 1:63, vlan=None)"}));
  EXPECT_EQ(parked_ids("eth1"), (Lines{"1:96", "1:fe"}));
}

TEST_F(TcClients, RemovalWithAnotherVlanLeavesTheClient) {
  taluvex::log::get("taluvex-tc")->set_level(spdlog::level::debug);
  tc::add_client_class("10.0.10.150", 5000, 1000);
  const auto before = kernel_state();
  LogCapture logs;
  tc::remove_client_class("10.0.10.150", 11);
  EXPECT_EQ(kernel_state(), before);
  EXPECT_EQ(outcome_lines(logs), Lines{"unshaped 10.0.10.150 (class 1:196, vlan=11)"});
  EXPECT_TRUE(logs.contains(
      "rtnetlink: class change dev eth0 classid 1:196 htb rate 8kbit ceil 1gbit prio 7"));
}

TEST_F(TcClients, RemovalOnAMissingInterfaceOrAnUnreadableListing) {
  taluvex::log::get("taluvex-tc")->set_level(spdlog::level::debug);
  LogCapture logs;
  tc::remove_client_class("10.0.13.7", 13);
  EXPECT_EQ(outcome_lines(logs),
            (Lines{"tc filter del on eth0.13 for 10.0.13.7: tc failed: Cannot find device "
                   "\"eth0.13\"",
                   "unshaped 10.0.13.7 (class 1:307, vlan=13)"}));

  tc::add_client_class("10.0.10.150", 5000, 1000);
  const tc::internal::ScopedSeams unreadable(
      {.before_listing_filters = [](const std::string& iface) {
        if (iface != "eth1") return;
        throw std::system_error(EIO, std::generic_category(), "rtnetlink receive");
      }});
  logs.clear();
  tc::remove_client_class("10.0.10.150");
  EXPECT_EQ(outcome_lines(logs),
            (Lines{"tc filter del on eth1 for 10.0.10.150: tc failed: rtnetlink receive: "
                   "Input/output error",
                   // The rest still went; the download class stays as it was, its filter
                   // still sending to it.
                   "tc class park on eth1 for 10.0.10.150: not parked: a filter may still send "
                   "to it",
                   "unshaped 10.0.10.150 (class 1:96, vlan=None)"}));
  EXPECT_EQ(TcStandIn::u32_filters("eth1"), Lines{"10.0.10.150 1:96"});
  EXPECT_EQ(client_classes("eth1"), Lines{"1:96 parent 1:1 rate 8Kbit ceil 5Mbit"});
  EXPECT_EQ(client_classes("eth0"), Lines{});
  EXPECT_EQ(parked_ids("eth0"), Lines{"1:96"});
}

// The kernel refuses every deletion to a thread without CAP_NET_ADMIN, though it lists
// filters to anyone: each refusal is the client's and nothing is taken for done.
TEST_F(TcClients, RefusedDeletionsLeaveEverythingAndSaySo) {
  taluvex::log::get("taluvex-tc")->set_level(spdlog::level::debug);
  tc::add_client_class("10.0.10.150", 5000, 1000);
  tc::add_client_class("10.0.12.5", 5000, 1000, 12);
  const auto before = kernel_state();
  LogCapture logs;
  without_net_admin(
      [] { tc::remove_client_classes({{"10.0.10.150", std::nullopt}, {"10.0.12.5", 12}}); });
  EXPECT_EQ(kernel_state(), before);
  const std::string refused = ": tc failed: RTNETLINK answers: Operation not permitted";
  const std::string held = ": not parked: a filter may still send to it";
  EXPECT_EQ(outcome_lines(logs), (Lines{"tc filter del on eth1 for 10.0.10.150" + refused,
                                        "tc filter del on eth0 for 10.0.10.150" + refused,
                                        "tc class park on eth1 for 10.0.10.150" + held,
                                        "tc class park on eth0 for 10.0.10.150" + held,
                                        "unshaped 10.0.10.150 (class 1:96, vlan=None)",
                                        "tc filter del on eth0.12 for 10.0.12.5" + refused,
                                        "tc filter del on eth0 for 10.0.12.5" + refused,
                                        "tc class park on eth0.12 for 10.0.12.5" + held,
                                        "tc class park on eth0 for 10.0.12.5" + held,
                                        "unshaped 10.0.12.5 (class 1:205, vlan=12)"}));

  // A kernel that refuses only the parks: the classes stay as they were, and say so.
  const tc::internal::ScopedSeams refusing_parks(
      {.before_deleting_objects = [](const std::vector<tc::internal::Deletion>& d) {
        if (d.at(0).kind != tc::internal::Deletion::Kind::htb_class) return;
        throw std::system_error(EPERM, std::generic_category(), "rtnetlink send");
      }});
  logs.clear();
  tc::remove_client_class("10.0.10.150");
  const std::string failed = ": tc failed: rtnetlink send: Operation not permitted";
  EXPECT_EQ(outcome_lines(logs), (Lines{"tc class park on eth1 for 10.0.10.150" + failed,
                                        "tc class park on eth0 for 10.0.10.150" + failed,
                                        "unshaped 10.0.10.150 (class 1:96, vlan=None)"}));
  EXPECT_EQ(TcStandIn::u32_filters("eth1"), Lines{});
  EXPECT_EQ(client_classes("eth1"), Lines{"1:96 parent 1:1 rate 8Kbit ceil 5Mbit"});
}

// Another process deletes one of a client's two filters between the listing and the
// deletions: that one is already gone, which is as good as deleted, and the rest still goes.
TEST_F(TcClients, AFilterDeletedMeanwhileCountsAsDone) {
  taluvex::log::get("taluvex-tc")->set_level(spdlog::level::debug);
  tc::add_client_class("10.0.10.150", 5000, 1000);
  tc::add_client_class("10.0.10.150", 5000, 1000);
  tc::add_client_class("10.0.10.151", 5000, 1000);
  const tc::internal::ScopedSeams deleted_meanwhile(
      {.before_deleting_objects = [](const std::vector<tc::internal::Deletion>& d) {
        if (d.at(0).kind != tc::internal::Deletion::Kind::u32_filter) return;
        TcStandIn::real({"filter", "del", "dev", "eth1", "parent", "1:", "protocol", "ip", "prio",
                         "1", "handle", fmt::format("800::{:x}", d.at(0).handle & 0xfff), "u32"});
      }});
  LogCapture logs;
  tc::remove_client_classes({{"10.0.10.150", std::nullopt}});
  EXPECT_EQ(outcome_lines(logs), Lines{"unshaped 10.0.10.150 (class 1:96, vlan=None)"});
  EXPECT_EQ(TcStandIn::u32_filters("eth1"), Lines{"10.0.10.151 1:97"});
  EXPECT_EQ(client_classes("eth1"), Lines{"1:97 parent 1:1 rate 8Kbit ceil 5Mbit"});
  EXPECT_EQ(client_classes("eth0"), Lines{"1:97 parent 1:1 rate 8Kbit ceil 1Mbit"});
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

  EXPECT_EQ(stand_in_->processes(), 7u + 2u);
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
// filter, a class another address's filter sends to, a client on a missing interface, one
// never shaped and an invalid address among them. The batch lists each download interface once.
TEST_F(TcClients, BatchedRemovalsAgreeWithSingleRemovals) {
  taluvex::log::get("taluvex-tc")->set_level(spdlog::level::debug);
  const std::vector<tc::ClientCap> clients = spread_clients(12);
  // The batch refuses an invalid address before it sends anything: first here, so that both
  // ways log in the same order.
  std::vector<tc::ClientAddress> ending{{"10.0.10.300", std::nullopt}};
  for (std::size_t i = 0; i < clients.size(); i += 2) {
    ending.push_back({clients[i].ip, clients[i].vlan});
  }
  ending.push_back({"10.0.13.7", 13});
  ending.push_back({"10.0.10.99", std::nullopt});
  Lines listed;
  const tc::internal::ScopedSeams listing(
      {.before_listing_filters = [&](const std::string& iface) { listed.push_back(iface); }});
  const auto end_sessions = [&](bool batched) {
    tc::setup_root_qdiscs(50000, 20000);
    EXPECT_EQ(tc::add_client_classes(clients), std::vector<tc::ClientCap>{});
    tc::add_client_class(clients[6].ip, 1000, 1000, clients[6].vlan);  // a duplicate filter
    // Client 0 is 10.0.10.2 (class 1:2): a filter for another address holds its class.
    TcStandIn::real({"filter", "add", "dev", "eth1", "protocol", "ip", "parent", "1:", "prio",
                     "1", "u32", "match", "ip", "dst", "10.0.10.250/32", "flowid", "1:2"});
    LogCapture logs;
    listed.clear();
    const std::size_t processes = stand_in_->processes();
    if (batched) {
      tc::remove_client_classes(ending);
    } else {
      for (const tc::ClientAddress& c : ending) tc::remove_client_class(c.ip, c.vlan);
    }
    EXPECT_EQ(stand_in_->processes(), processes);
    return std::make_tuple(kernel_state(), outcome_lines(logs), listed);
  };
  const auto [single_state, single_logs, single_listed] = end_sessions(false);
  const auto [batch_state, batch_logs, batch_listed] = end_sessions(true);

  EXPECT_EQ(batch_state, single_state);
  EXPECT_EQ(batch_logs, single_logs);
  EXPECT_EQ(batch_listed, (Lines{"eth1", "eth0.12", "eth0.11"}));
  EXPECT_EQ(single_listed.size(), 7u);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const std::string id = tc::client_class_id(clients[i].ip, clients[i].vlan);
    const std::string down = tc::download_iface_for_vlan(clients[i].vlan);
    const Lines& down_state = batch_state.at(down);
    const bool live = std::any_of(down_state.begin(), down_state.end(), [&](const std::string& l) {
      return l.starts_with(id + " ") && !l.ends_with(" parked");
    });
    const bool parked = std::any_of(
        down_state.begin(), down_state.end(),
        [&](const std::string& l) { return l.starts_with(id + " ") && l.ends_with(" parked"); });
    EXPECT_EQ(live, i % 2 == 1 || i == 0) << clients[i].ip;
    EXPECT_EQ(parked, !live) << clients[i].ip;
  }
  EXPECT_EQ(std::count_if(batch_logs.begin(), batch_logs.end(),
                          [](const std::string& l) { return l.starts_with("tc "); }),
            2);
  EXPECT_NE(std::find(batch_logs.begin(), batch_logs.end(),
                      "tc class park on eth1 for 10.0.10.2: not parked: a filter may still send "
                      "to it"),
            batch_logs.end());
  EXPECT_NE(std::find(batch_logs.begin(), batch_logs.end(),
                      "tc filter del on eth0.13 for 10.0.13.7: tc failed: Cannot find device "
                      "\"eth0.13\""),
            batch_logs.end());
  EXPECT_EQ(batch_logs.front(), "remove_client_class: invalid IPv4 address: '10.0.10.300'");
  EXPECT_EQ(batch_logs.back(), "unshaped 10.0.10.99 (class 1:63, vlan=None)");
}

// More requests than one send carries: each outcome still reaches the client it belongs to.
TEST_F(TcClients, RemovingTwoHundredClients) {
  taluvex::log::get("taluvex-tc")->set_level(spdlog::level::debug);
  const std::vector<tc::ClientCap> clients = spread_clients(200);
  ASSERT_EQ(tc::add_client_classes(clients), std::vector<tc::ClientCap>{});
  // Client 150 is 10.0.10.152 (class 1:98): a filter for another address holds its class.
  TcStandIn::real({"filter", "add", "dev", "eth1", "protocol", "ip", "parent", "1:", "prio", "1",
                   "u32", "match", "ip", "dst", "10.0.10.250/32", "flowid", "1:98"});
  std::vector<tc::ClientAddress> ending;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (i != 7) ending.push_back({clients[i].ip, clients[i].vlan});
  }
  LogCapture logs;
  tc::remove_client_classes(ending);
  const Lines shown = outcome_lines(logs);
  ASSERT_EQ(shown.size(), 200u);
  EXPECT_EQ(std::count(shown.begin(), shown.end(),
                       "tc class park on eth1 for 10.0.10.152: not parked: a filter may still "
                       "send to it"),
            1);
  // Client 7 is 10.0.11.9 (class 1:109).
  EXPECT_EQ(client_classes("eth1"), Lines{"1:98 parent 1:1 rate 8Kbit ceil 1Mbit"});
  EXPECT_EQ(TcStandIn::u32_filters("eth1"), Lines{"10.0.10.250 1:98"});
  EXPECT_EQ(client_classes("eth0.11"), Lines{"1:109 parent 1:1 rate 8Kbit ceil 3Mbit"});
  EXPECT_EQ(TcStandIn::u32_filters("eth0.11"), Lines{"10.0.11.9 1:109"});
  EXPECT_EQ(client_classes("eth0.12"), Lines{});
  EXPECT_EQ(TcStandIn::u32_filters("eth0.12"), Lines{});
  EXPECT_EQ(client_classes("eth0"), Lines{"1:109 parent 1:100 rate 8Kbit ceil 4Mbit"});
  EXPECT_EQ(parked_ids("eth0").size(), 199u);
}

// Where the kernel holds each client filter of an interface: its destination and the hash
// table and bucket of its handle, sorted ("10.0.10.150 2:96" for handle 2:96:800).
Lines filter_buckets(const std::string& iface) {
  Lines out;
  const auto doc = nlohmann::json::parse(
      TcStandIn::real({"-j", "filter", "show", "dev", iface, "parent", "1:"}));
  for (const auto& f : doc) {
    const auto options = f.find("options");
    if (options == f.end() || !options->contains("flowid")) continue;
    const std::string handle = (*options)["fh"].get<std::string>();
    const auto dst = std::stoul((*options)["match"]["value"].get<std::string>(), nullptr, 16);
    out.push_back(taluvex::ipv4::format(static_cast<std::uint32_t>(dst)) + " " +
                  handle.substr(0, handle.rfind(':')));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<tc::ClientClass> by_minor(std::vector<tc::ClientClass> classes) {
  std::sort(classes.begin(), classes.end(),
            [](const auto& a, const auto& b) { return a.minor < b.minor; });
  return classes;
}

// A client's download filter sits in its tree's hash table, in the bucket of its address's
// last octet, and the answers are those of a plain list of filters: one client, then a
// thousand at once over five download interfaces, added, read (classes, filters, the listing,
// the byte counters), removed down to the trees' own objects and parked classes, and added
// again at once with other ceilings, which the listing shows as it showed the first ones.
TEST_F(TcClients, OneClientAndAThousandInTheHashTable) {
  ScopedVeth seg13("eth0.13"), seg14("eth0.14");
  rv::insert_row(13);
  rv::insert_row(14);
  tc::setup_root_qdiscs(50000, 20000);
  const Lines downloads{"eth1", "eth0.11", "eth0.12", "eth0.13", "eth0.14"};

  tc::add_client_class("10.0.10.150", 5000, 1000);
  EXPECT_EQ(filter_buckets("eth1"), Lines{"10.0.10.150 2:96"});
  EXPECT_EQ(TcStandIn::u32_filters("eth1"), Lines{"10.0.10.150 1:96"});
  EXPECT_EQ(tc::list_client_classes(std::string("eth1")),
            (std::vector<tc::ClientClass>{{"1:96", 0x96, "8Kbit", "5Mbit"}}));
  std::optional<tc::ClassBytes> bytes = tc::read_class_bytes(downloads);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 1u);
  EXPECT_TRUE(bytes->contains(0x96));
  tc::remove_client_class("10.0.10.150");
  EXPECT_EQ(TcStandIn::u32_filters("eth1"), Lines{});
  EXPECT_EQ(client_classes("eth1"), Lines{});
  EXPECT_EQ(tc::list_client_classes(std::string("eth0")), std::vector<tc::ClientClass>{});

  std::vector<tc::ClientCap> clients;
  std::map<std::string, Lines> filters, buckets;
  std::map<std::string, std::vector<tc::ClientClass>> listed;
  std::set<std::int64_t> minors;
  for (int i = 0; i < 1000; ++i) {
    const int k = i % 5;
    const std::optional<std::int64_t> vlan =
        k == 0 ? std::nullopt : std::optional<std::int64_t>(10 + k);
    const int host = 2 + i / 5;
    const std::string ip = fmt::format("10.0.{}.{}", vlan.value_or(10), host);
    clients.push_back({ip, 1000 * (1 + i % 5), 1000, vlan});
    const std::string down = tc::download_iface_for_vlan(vlan);
    const std::int64_t minor = tc::class_minor_for_ip(ip, vlan);
    filters[down].push_back(ip + " " + tc::client_class_id(ip, vlan));
    buckets[down].push_back(fmt::format("{} 2:{:x}", ip, host));
    listed[down].push_back({tc::client_class_id(ip, vlan), minor, "8Kbit",
                            std::to_string(1 + i % 5) + "Mbit"});
    minors.insert(minor);
  }
  EXPECT_EQ(tc::add_client_classes(clients), std::vector<tc::ClientCap>{});
  for (const std::string& iface : downloads) {
    std::sort(filters[iface].begin(), filters[iface].end());
    std::sort(buckets[iface].begin(), buckets[iface].end());
    EXPECT_EQ(TcStandIn::u32_filters(iface), filters[iface]) << iface;
    EXPECT_EQ(filter_buckets(iface), buckets[iface]) << iface;
    EXPECT_EQ(by_minor(tc::list_client_classes(iface)), listed[iface]) << iface;
  }
  EXPECT_EQ(tc::list_client_classes(std::string("eth0")).size(), 1000u);
  bytes = tc::read_class_bytes(downloads);
  ASSERT_TRUE(bytes);
  std::set<std::int64_t> counted;
  for (const auto& [minor, sent] : *bytes) counted.insert(minor);
  EXPECT_EQ(counted, minors);

  std::vector<tc::ClientAddress> ending;
  for (const tc::ClientCap& c : clients) ending.push_back({c.ip, c.vlan});
  tc::remove_client_classes(ending);
  std::size_t parked = parked_ids("eth0").size();
  for (const std::string& iface : downloads) {
    EXPECT_EQ(TcStandIn::u32_filters(iface), Lines{}) << iface;
    EXPECT_EQ(client_classes(iface), Lines{}) << iface;
    EXPECT_EQ(tc::list_client_classes(iface), std::vector<tc::ClientClass>{}) << iface;
    parked += parked_ids(iface).size();
  }
  EXPECT_EQ(parked, 2000u);
  EXPECT_EQ(tc::list_client_classes(std::string("eth0")), std::vector<tc::ClientClass>{});
  EXPECT_EQ(tc::read_class_bytes(downloads), tc::ClassBytes{});
  EXPECT_EQ(tc::read_class_bytes(std::string("eth0")), tc::ClassBytes{});

  // Back at once, with other ceilings: the parked classes taken over.
  std::map<std::int64_t, std::int64_t> down_by_minor;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    clients[i].down_kbps = 1000 * (6 + i % 3);
    down_by_minor.try_emplace(tc::class_minor_for_ip(clients[i].ip, clients[i].vlan),
                              clients[i].down_kbps);
  }
  EXPECT_EQ(tc::add_client_classes(clients), std::vector<tc::ClientCap>{});
  for (auto& [iface, expected] : listed) {
    for (tc::ClientClass& c : expected) {
      c.ceil = std::to_string(down_by_minor.at(c.minor) / 1000) + "Mbit";
    }
  }
  for (const std::string& iface : downloads) {
    EXPECT_EQ(TcStandIn::u32_filters(iface), filters[iface]) << iface;
    EXPECT_EQ(filter_buckets(iface), buckets[iface]) << iface;
    EXPECT_EQ(by_minor(tc::list_client_classes(iface)), listed[iface]) << iface;
    EXPECT_EQ(parked_ids(iface), Lines{}) << iface;
  }
  EXPECT_EQ(tc::list_client_classes(std::string("eth0")).size(), 1000u);
  EXPECT_EQ(parked_ids("eth0"), Lines{});
  EXPECT_EQ(tc::read_class_bytes(downloads).value().size(), 1000u);
}

// A class that cannot be read is replaced, created or changed: a parked one is never left at
// its parked ceiling, and a client's own takes the ceilings asked for.
TEST_F(TcClients, AnUnreadableClassIsReplaced) {
  tc::add_client_class("10.0.10.150", 5000, 1000);
  tc::add_client_class("10.0.10.151", 5000, 1000);
  tc::remove_client_class("10.0.10.151");
  ASSERT_EQ(parked_ids("eth1"), Lines{"1:97"});
  const tc::internal::ScopedSeams unreadable(
      {.before_reading_classes = [](const std::vector<tc::internal::ClassRef>&) {
        throw std::system_error(EIO, std::generic_category(), "rtnetlink receive");
      }});
  LogCapture logs;
  tc::add_client_classes({{"10.0.10.150", 9000, 9000, std::nullopt},
                          {"10.0.10.151", 4000, 2000, std::nullopt},
                          {"10.0.10.152", 3000, 1000, std::nullopt}});
  EXPECT_EQ(logs.lines(),
            (Lines{"tc class read for parked classes failed: tc failed: rtnetlink receive: "
                   "Input/output error",
                   "shaping 10.0.10.150 \u2192 1:96 (vlan=None): down=9000 kbps up=9000 kbps",
                   "shaping 10.0.10.151 \u2192 1:97 (vlan=None): down=4000 kbps up=2000 kbps",
                   "shaping 10.0.10.152 \u2192 1:98 (vlan=None): down=3000 kbps up=1000 kbps"}));
  EXPECT_EQ(logs.levels(), (Lines{"WARNING", "INFO", "INFO", "INFO"}));
  EXPECT_EQ(client_classes("eth1"),
            (Lines{"1:96 parent 1:1 rate 8Kbit ceil 9Mbit", "1:97 parent 1:1 rate 8Kbit ceil 4Mbit",
                   "1:98 parent 1:1 rate 8Kbit ceil 3Mbit"}));
  EXPECT_EQ(client_classes("eth0"),
            (Lines{"1:96 parent 1:1 rate 8Kbit ceil 9Mbit", "1:97 parent 1:1 rate 8Kbit ceil 2Mbit",
                   "1:98 parent 1:1 rate 8Kbit ceil 1Mbit"}));
  EXPECT_EQ(parked_ids("eth1"), Lines{});
  EXPECT_EQ(parked_ids("eth0"), Lines{});
  EXPECT_EQ(TcStandIn::u32_filters("eth1"), (Lines{"10.0.10.150 1:96", "10.0.10.150 1:96",
                                                   "10.0.10.151 1:97", "10.0.10.152 1:98"}));
}

// A removed client added again takes its class numbers back: its parked classes deleted and
// made anew at its new ceilings and a client's priority, its filters back, and its traffic
// classified to its class again.
TEST_F(TcClients, ARemovedClientTakesItsParkedClassesBack) {
  tc::add_client_class("10.0.10.150", 5000, 1000);
  tc::add_client_class("10.0.12.105", 5000, 1000, 12);
  tc::remove_client_classes({{"10.0.10.150", std::nullopt}, {"10.0.12.105", 12}});
  ASSERT_EQ(parked_ids("eth1"), Lines{"1:96"});
  ASSERT_EQ(parked_ids("eth0"), (Lines{"1:269", "1:96"}));
  const std::size_t ran = commands().size();
  LogCapture logs;
  tc::add_client_class("10.0.10.150", 3000, 2000);
  const std::vector<Lines> all = commands();
  EXPECT_EQ(std::vector<Lines>(all.begin() + static_cast<std::ptrdiff_t>(ran), all.end()),
            (std::vector<Lines>{
                {"class", "add", "dev", "eth1", "parent", "1:1", "classid", "1:96", "htb", "rate",
                 "8kbit", "ceil", "3000kbit"},
                {"filter", "add", "dev", "eth1", "protocol", "ip", "parent", "1:", "prio", "1",
                 "u32", "ht", "2:96:", "match", "ip", "dst", "10.0.10.150/32", "flowid", "1:96"},
                {"class", "add", "dev", "eth0", "parent", "1:1", "classid", "1:96", "htb", "rate",
                 "8kbit", "ceil", "2000kbit"},
                {"filter", "add", "dev", "eth0", "protocol", "ip", "parent", "1:", "prio", "1",
                 "handle", "150", "fw", "flowid", "1:96"}}));
  EXPECT_EQ(logs.lines(),
            Lines{"shaping 10.0.10.150 \u2192 1:96 (vlan=None): down=3000 kbps up=2000 kbps"});
  EXPECT_EQ(client_classes("eth1"), Lines{"1:96 parent 1:1 rate 8Kbit ceil 3Mbit"});
  EXPECT_EQ(client_classes("eth0"), Lines{"1:96 parent 1:1 rate 8Kbit ceil 2Mbit"});
  EXPECT_THAT(TcStandIn::real({"class", "show", "dev", "eth1", "classid", "1:96"}),
              ::testing::HasSubstr(" prio 0 "));
  EXPECT_EQ(TcStandIn::u32_filters("eth1"), Lines{"10.0.10.150 1:96"});
  EXPECT_EQ(tc::list_client_classes(),
            (std::vector<tc::ClientClass>{{"1:96", 0x96, "8Kbit", "3Mbit"}}));
  EXPECT_EQ(parked_ids("eth0"), Lines{"1:269"});

  // Datagrams to the client leave eth1 through its class, counted from its new start.
  send_to_lan_client("10.0.10.150");
  EXPECT_EQ(tc::read_class_bytes("eth1").value().at(0x96), 3 * 142);
}

TEST_F(TcClients, BatchReportsInvalidAddressesAndAnEmptyList) {
  LogCapture logs;
  EXPECT_EQ(tc::add_client_classes({}), std::vector<tc::ClientCap>{});
  EXPECT_EQ(stand_in_->processes(), 7u);  // the fixture's trees only
  const std::vector<tc::ClientCap> failed = tc::add_client_classes(
      {{"10.0.10.300", 1000, 1000, std::nullopt}, {"10.0.10.7", 1000, 1000, std::nullopt}});
  EXPECT_EQ(failed, (std::vector<tc::ClientCap>{{"10.0.10.300", 1000, 1000, std::nullopt}}));
  EXPECT_EQ(logs.lines(),
            (Lines{"add_client_class: invalid IPv4 address: '10.0.10.300'",
                   "shaping 10.0.10.7 \u2192 1:7 (vlan=None): down=1000 kbps up=1000 kbps"}));
}


// Only the upload class is parked (the download class gone, or live at a ceiling of its own):
// the next add takes the upload class back and leaves or makes the download class a client's.
TEST_F(TcClients, OnlyTheUploadClassParked) {
  struct Case {
    const char* name;
    Lines download_change;  // what another hand did to the parked download class
    std::string download_after;
  };
  const Case cases[] = {
      {"download class gone", {"class", "del", "dev", "eth1", "classid", "1:96"},
       "prio 0 ceil 3Mbit"},
      {"download class live",
       {"class", "change", "dev", "eth1", "classid", "1:96", "htb", "rate", "8kbit", "ceil",
        "4mbit", "prio", "0"},
       "prio 0 ceil 4Mbit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tc::setup_root_qdiscs(50000, 20000);
    tc::add_client_class("10.0.10.150", 5000, 1000);
    tc::remove_client_class("10.0.10.150");
    TcStandIn::real(c.download_change);
    ASSERT_EQ(parked_ids("eth1"), Lines{});
    ASSERT_EQ(parked_ids("eth0"), Lines{"1:96"});
    tc::add_client_class("10.0.10.150", 3000, 2000);
    EXPECT_EQ(prio_and_ceil("eth1", "1:96"), c.download_after);
    EXPECT_EQ(prio_and_ceil("eth0", "1:96"), "prio 0 ceil 2Mbit");
    EXPECT_EQ(TcStandIn::u32_filters("eth1"), Lines{"10.0.10.150 1:96"});
  }
}

// A class handed to the next client of its number counts that client's bytes only: what the
// last one was sent stays with the last one.
TEST_F(TcClients, AHandedOverClassCountsFromZero) {
  tc::add_client_class("10.0.10.150", 5000, 1000);
  send_to_lan_client("10.0.10.150");
  ASSERT_EQ(tc::read_class_bytes("eth1").value().at(0x96), 3 * 142);
  tc::remove_client_class("10.0.10.150");
  ASSERT_EQ(parked_ids("eth1"), Lines{"1:96"});

  tc::add_client_class("10.0.10.150", 3000, 2000);
  EXPECT_EQ(tc::read_class_bytes("eth1").value().at(0x96), 0);
  EXPECT_EQ(tc::read_class_bytes("eth0").value().at(0x96), 0);
  EXPECT_EQ(prio_and_ceil("eth1", "1:96"), "prio 0 ceil 3Mbit");
  EXPECT_EQ(prio_and_ceil("eth0", "1:96"), "prio 0 ceil 2Mbit");
  send_to_lan_client("10.0.10.150");
  EXPECT_EQ(tc::read_class_bytes("eth1").value().at(0x96), 3 * 142);
}

// The portal adds a client again while the session pass's removal of that address is about to
// park its classes: the add waits for the removal, then takes the classes back, so its filter
// never sends to a parked class.
TEST_F(TcClients, AnAddDuringThePark) {
  tc::add_client_class("10.0.10.150", 5000, 1000);
  std::atomic<bool> add_waits = false;
  std::future<void> adding;
  {
    const tc::internal::ScopedSeams racing({
        .before_deleting_objects =
            [&](const std::vector<tc::internal::Deletion>& d) {
              if (d.at(0).kind != tc::internal::Deletion::Kind::htb_class || adding.valid()) {
                return;
              }
              adding = std::async(std::launch::async,
                                  [] { tc::add_client_class("10.0.10.150", 3000, 2000); });
              // Until the add is done, or waits for the removal.
              for (int i = 0; i < 1000 && !add_waits; ++i) {
                if (adding.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) {
                  break;
                }
              }
            },
        .while_clients_lock_busy = [&] { add_waits = true; },
    });
    tc::remove_client_class("10.0.10.150");
    ASSERT_TRUE(adding.valid());
    adding.get();
  }
  EXPECT_EQ(TcStandIn::u32_filters("eth1"), Lines{"10.0.10.150 1:96"});
  EXPECT_EQ(prio_and_ceil("eth1", "1:96"), "prio 0 ceil 3Mbit");
  EXPECT_EQ(prio_and_ceil("eth0", "1:96"), "prio 0 ceil 2Mbit");
  EXPECT_EQ(parked_ids("eth1"), Lines{});
}

// A parked class that cannot be deleted (another address's filter sends to it, as only another
// hand could have made) is changed back to the client's ceilings instead, with a warning.
TEST_F(TcClients, AParkedClassThatCannotBeDeletedIsReplaced) {
  tc::add_client_class("10.0.10.150", 5000, 1000);
  tc::remove_client_class("10.0.10.150");
  TcStandIn::real({"filter", "add", "dev", "eth1", "protocol", "ip", "parent", "1:", "prio", "1",
                   "u32", "match", "ip", "dst", "10.0.10.250/32", "flowid", "1:96"});
  LogCapture logs;
  tc::add_client_class("10.0.10.150", 3000, 2000);
  EXPECT_EQ(logs.lines(),
            (Lines{"tc parked class del on eth1 for 10.0.10.150 failed: tc failed: Error: HTB "
                   "class in use.",
                   "shaping 10.0.10.150 \u2192 1:96 (vlan=None): down=3000 kbps up=2000 kbps"}));
  EXPECT_EQ(prio_and_ceil("eth1", "1:96"), "prio 0 ceil 3Mbit");
  EXPECT_EQ(prio_and_ceil("eth0", "1:96"), "prio 0 ceil 2Mbit");
}
