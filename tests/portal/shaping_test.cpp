// Per-client shaping and its rebuild on the real kernel: the rendered ruleset loaded with the
// real nft, real tc on veths named as on the box (the tc stand-in answers the fw filters and
// police actions this kernel lacks), real neighbour entries, and ip under watch.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../common/firewall/nft_fixture.hpp"
#include "common/base/command.hpp"
#include "common/base/db.hpp"
#include "common/base/log.hpp"
#include "common/base/text.hpp"
#include "common/firewall/nft.hpp"
#include "common/lan/remote_vendos.hpp"
#include "common/netconf/nft_ruleset.hpp"
#include "portal/holding.hpp"
#include "portal/shaping.hpp"
#include "portal_fixture.hpp"
#include "support.hpp"

namespace portal = taluvex::portal;
namespace rv = taluvex::remote_vendos;
namespace nft = taluvex::nft;
using portal::testing::add_voucher;
using portal::testing::ip_runs;
using portal::testing::WatchedIp;
using taluvex::testing::exec_sql;
namespace text = taluvex::text;
using taluvex::testing::FakeCommands;
using taluvex::testing::LogCapture;
using taluvex::testing::put_config;
using taluvex::testing::ScopedVeth;
using taluvex::testing::TcStandIn;
using Lines = std::vector<std::string>;
using taluvex::testing::nft_fixture::chain_rules;
using taluvex::testing::nft_fixture::client_elements;
using taluvex::testing::nft_fixture::host_ok;

namespace {

// The ids of the classes a removal parked (prio 7) on an interface.
Lines parked_classes(const std::string& iface) {
  Lines out;
  for (const std::string& l : text::split(TcStandIn::real({"class", "show", "dev", iface}), '\n')) {
    if (l.starts_with("class htb ") && l.find(" prio 7 ") != std::string::npos) {
      out.push_back(l.substr(10, l.find(' ', 10) - 10));
    }
  }
  return out;
}

// The live client classes: not the trees' own, not the parked ones.
Lines client_classes(const std::string& iface) {
  const Lines parked = parked_classes(iface);
  Lines out;
  for (const std::string& c : TcStandIn::classes(iface)) {
    const std::string id = c.substr(0, c.find(' '));
    if (id != "1:1" && id != "1:ffff" && !(id.size() == 5 && id.ends_with("00")) &&
        std::find(parked.begin(), parked.end(), id) == parked.end()) {
      out.push_back(c);
    }
  }
  return out;
}

class Shaping : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(taluvex::log::setup());
    taluvex::testing::fresh_db();
    rv::insert_row(12);
    host_ok({"ip", "link", "set", "eth1", "up"});
    host_ok({"ip", "link", "set", "eth0.12", "up"});
    host_ok({"nft", "-f", "-"}, "flush ruleset\n" + taluvex::nft_ruleset::render());
    stand_in = std::make_unique<TcStandIn>(fake);
  }

  static void neighbour(const std::string& ip, const std::string& mac, const std::string& dev) {
    host_ok({"ip", "neigh", "replace", ip, "lladdr", mac, "dev", dev, "nud", "stale"});
  }

  ScopedVeth lan{"eth1"}, wan{"eth0"}, seg12{"eth0.12"};
  FakeCommands fake;
  WatchedIp ip{fake};
  std::unique_ptr<TcStandIn> stand_in;
};

}  // namespace

namespace {

Lines marks() { return client_elements(nft::CLIENT_MARK_MAP); }
// The counters of own and of forwarded packets, which go together.
Lines counted() {
  const Lines own = client_elements(nft::TETHER_OWN_SET);
  EXPECT_EQ(client_elements(nft::TETHER_HOP_SET), own);
  return own;
}

// A client's elements the kernel must hold through a change, as "<map|set> <lookup> <ip>".
Lines elements_of(const std::string& ip) {
  return {"map client_marks " + ip, "set tether_own " + ip, "set tether_hop " + ip};
}

// The stand-in nft's check before each run: every watched element is in the kernel, or the
// run is written to the file `missed`.
std::string never_absent(const Lines& watched, const std::filesystem::path& missed) {
  const std::filesystem::path list = missed.parent_path() / "watched";
  taluvex::testing::write_file(list, text::join(watched, "\n") + "\n");
  return "held=$(/run/taluvex-real-nft list table inet taluvex </dev/null)\n"
         "while read -r kind lookup ip; do\n"
         "  printf '%s\\n' \"$held\" | sed -n \"/$kind $lookup {/,/}/p\" |\n"
         "    grep -qE \"[.] $ip( |,|$)\" || echo \"$ip not in $lookup before: $*\" >>" +
         missed.string() + "\n"
         "done <" + list.string() + "\n";
}

}  // namespace

TEST_F(Shaping, APrimaryLanClientGetsItsMarkCountersAndClasses) {
  portal::setup_bandwidth_tree();
  portal::apply_shaping("10.0.10.123");
  EXPECT_EQ(marks(), (Lines{"eth1 10.0.10.123 0x0000007b"}));
  EXPECT_EQ(counted(), (Lines{"eth1 10.0.10.123"}));
  EXPECT_EQ(client_classes("eth1"), (Lines{"1:7b parent 1:1 rate 8Kbit ceil 5Mbit"}));
  EXPECT_EQ(client_classes("eth0"), (Lines{"1:7b parent 1:1 rate 8Kbit ceil 2Mbit"}));
  EXPECT_EQ(TcStandIn::u32_filters("eth1"), (Lines{"10.0.10.123 1:7b"}));
}

TEST_F(Shaping, ASegmentClientGetsItsSegmentsOverrideAndParent) {
  rv::set_bandwidth(12, 3000, std::nullopt, std::nullopt, std::nullopt);
  portal::setup_bandwidth_tree();
  portal::apply_shaping("10.0.12.150");
  EXPECT_EQ(marks(), (Lines{"eth0.12 10.0.12.150 0x00000296"}));
  EXPECT_EQ(client_classes("eth0.12"), (Lines{"1:296 parent 1:1 rate 8Kbit ceil 3Mbit"}));
  EXPECT_EQ(client_classes("eth0"), (Lines{"1:296 parent 1:200 rate 8Kbit ceil 2Mbit"}));

  // An override below the floor is no override.
  rv::set_bandwidth(12, 10, std::nullopt, std::nullopt, std::nullopt);
  portal::setup_bandwidth_tree();
  portal::apply_shaping("10.0.12.150");
  EXPECT_EQ(client_classes("eth0.12"), (Lines{"1:296 parent 1:1 rate 8Kbit ceil 5Mbit"}));
}

TEST_F(Shaping, ARefusedMarkLeavesTheCountersAndClasses) {
  portal::setup_bandwidth_tree();
  host_ok({"nft", "delete", "chain", "inet", "taluvex", "client_mark"});
  host_ok({"nft", "delete", "map", "inet", "taluvex", "client_marks"});
  LogCapture logs;
  portal::apply_shaping("10.0.10.123");
  EXPECT_TRUE(logs.contains("nft mark add for 10.0.10.123 failed: "));
  EXPECT_EQ(counted(), (Lines{"eth1 10.0.10.123"}));
  EXPECT_EQ(client_classes("eth1"), (Lines{"1:7b parent 1:1 rate 8Kbit ceil 5Mbit"}));
  EXPECT_EQ(client_classes("eth0"), (Lines{"1:7b parent 1:1 rate 8Kbit ceil 2Mbit"}));
}

// A client shaped again (a reconnect) keeps its mark and its counters in the kernel throughout:
// the counters start afresh in the run that drops the old ones.
TEST_F(Shaping, ShapingTwiceKeepsOneRuleSetAndTheFirstRates) {
  portal::setup_bandwidth_tree();
  portal::apply_shaping("10.0.10.123");
  put_config("portal_bandwidth_per_client_down_kbps", "8000");
  const std::filesystem::path missed = fake.dir() / "missed";
  {
    const portal::testing::Watched nft_runs(fake, nft::NFT_BIN, "nft",
                                            never_absent(elements_of("10.0.10.123"), missed));
    portal::apply_shaping("10.0.10.123");
  }
  EXPECT_FALSE(std::filesystem::exists(missed)) << taluvex::testing::read_file(missed);
  EXPECT_EQ(marks(), (Lines{"eth1 10.0.10.123 0x0000007b"}));
  EXPECT_EQ(counted(), (Lines{"eth1 10.0.10.123"}));
  EXPECT_EQ(client_classes("eth1"), (Lines{"1:7b parent 1:1 rate 8Kbit ceil 5Mbit"}));
}

TEST_F(Shaping, NoAddressDoesNothing) {
  portal::setup_bandwidth_tree();
  const std::size_t ran = fake.calls().size();
  LogCapture logs;
  portal::apply_shaping("unknown");
  portal::apply_shaping("");
  portal::remove_shaping("unknown");
  portal::remove_shaping("");
  EXPECT_EQ(fake.calls().size(), ran);
  EXPECT_EQ(logs.lines(), Lines{});
}

TEST_F(Shaping, ARemovalLeavesTheOtherClients) {
  portal::setup_bandwidth_tree();
  portal::apply_shaping("10.0.10.123");
  portal::apply_shaping("10.0.10.124");
  portal::remove_shaping("10.0.10.123");
  EXPECT_EQ(marks(), (Lines{"eth1 10.0.10.124 0x0000007c"}));
  EXPECT_EQ(counted(), (Lines{"eth1 10.0.10.124"}));
  EXPECT_EQ(client_classes("eth1"), (Lines{"1:7c parent 1:1 rate 8Kbit ceil 5Mbit"}));
  EXPECT_EQ(client_classes("eth0"), (Lines{"1:7c parent 1:1 rate 8Kbit ceil 2Mbit"}));
  EXPECT_EQ(TcStandIn::u32_filters("eth1"), (Lines{"10.0.10.124 1:7c"}));
  EXPECT_EQ(parked_classes("eth1"), Lines{"1:7b"});
  EXPECT_EQ(parked_classes("eth0"), Lines{"1:7b"});
}

TEST_F(Shaping, TheRebuildReauthorizesAndReshapesTheDevicesItFinds) {
  add_voucher("LAN1", "AA:00:00:00:00:01");
  add_voucher("SEG1", "aa:00:00:00:00:02");
  add_voucher("GONE", "aa:00:00:00:00:03");
  add_voucher("PAUSED", "aa:00:00:00:00:04", "paused");
  neighbour("10.0.10.101", "aa:00:00:00:00:01", "eth1");
  neighbour("10.0.12.102", "aa:00:00:00:00:02", "eth0.12");
  neighbour("10.0.10.104", "aa:00:00:00:00:04", "eth1");
  LogCapture logs;
  {
    const portal::testing::Watched nft_runs(fake, nft::NFT_BIN, "nft");
    portal::setup_bandwidth_tree();
  }
  // The clients' marks and counters go in with one transaction, not element by element.
  for (const auto& call : fake.calls("nft")) {
    EXPECT_FALSE(call.size() > 2 && call[1] == "add" && call[2] == "element")
        << taluvex::text::join(call, " ");
  }

  const auto set = nft::read_authorized_macs();
  ASSERT_TRUE(set);
  Lines macs;
  for (const nft::AuthorizedMac& m : *set) {
    macs.push_back(m.mac);
    EXPECT_EQ(m.timeout_s, 30);
  }
  std::sort(macs.begin(), macs.end());
  EXPECT_EQ(macs, (Lines{"aa:00:00:00:00:01", "aa:00:00:00:00:02"}));
  EXPECT_TRUE(
      logs.contains("tc reconcile: re-shaped 2 active vouchers (total down=50000 up=20000 kbps)"));
  EXPECT_EQ(client_classes("eth1"), (Lines{"1:65 parent 1:1 rate 8Kbit ceil 5Mbit"}));
  EXPECT_EQ(client_classes("eth0.12"), (Lines{"1:266 parent 1:1 rate 8Kbit ceil 5Mbit"}));
  EXPECT_EQ(marks(), (Lines{"eth0.12 10.0.12.102 0x00000266", "eth1 10.0.10.101 0x00000065"}));
  EXPECT_EQ(counted(), (Lines{"eth0.12 10.0.12.102", "eth1 10.0.10.101"}));
  // The neighbour table is read without a process, whatever the number of vouchers.
  EXPECT_EQ(ip_runs(fake, "-j neigh"), std::vector<Lines>{});
}

// A rebuild (the portal restarted after an upgrade, a LAN repair or a switch) leaves every
// client its mark and its counters with their counts, and every element its time (a stopping
// session daemon held it longer than the portal's window); a device whose voucher a pass
// paused on an older look at the set while it is let through all the same is shaped as well,
// but not let through anew.
TEST_F(Shaping, TheRebuildKeepsCountsAndShapesEveryDeviceLetThrough) {
  add_voucher("LAN1", "aa:00:00:00:00:01");
  add_voucher("RACED", "aa:00:00:00:00:05", "paused");
  add_voucher("ENDING", "aa:00:00:00:00:06");
  neighbour("10.0.10.101", "aa:00:00:00:00:01", "eth1");
  neighbour("10.0.10.105", "aa:00:00:00:00:05", "eth1");
  neighbour("10.0.10.106", "aa:00:00:00:00:06", "eth1");
  portal::setup_bandwidth_tree();
  EXPECT_EQ(marks(), (Lines{"eth1 10.0.10.101 0x00000065", "eth1 10.0.10.106 0x0000006a"}));
  // What the kernel counted meanwhile, and the paused device let through.
  host_ok({"nft", "-f", "-"},
          "delete element inet taluvex tether_own { \"eth1\" . 10.0.10.101 }\n"
          "add element inet taluvex tether_own { \"eth1\" . 10.0.10.101 counter packets 9 "
          "bytes 900 }\n"
          "add element inet taluvex authorized_macs { aa:00:00:00:00:05 timeout 300s }\n"
          "delete element inet taluvex authorized_macs { aa:00:00:00:00:01 }\n"
          "add element inet taluvex authorized_macs { aa:00:00:00:00:01 timeout 120s }\n"
          "delete element inet taluvex authorized_macs { aa:00:00:00:00:06 }\n"
          "add element inet taluvex authorized_macs { aa:00:00:00:00:06 timeout 5s }\n");

  LogCapture logs;
  portal::setup_bandwidth_tree();
  EXPECT_EQ(nft::read_tether_counters().at("10.0.10.101"), (nft::TetherCounts{9, 0}));
  EXPECT_EQ(marks(), (Lines{"eth1 10.0.10.101 0x00000065", "eth1 10.0.10.105 0x00000069",
                            "eth1 10.0.10.106 0x0000006a"}));
  EXPECT_EQ(counted(), (Lines{"eth1 10.0.10.101", "eth1 10.0.10.105", "eth1 10.0.10.106"}));
  EXPECT_EQ(client_classes("eth1"), (Lines{"1:65 parent 1:1 rate 8Kbit ceil 5Mbit",
                                           "1:69 parent 1:1 rate 8Kbit ceil 5Mbit",
                                           "1:6a parent 1:1 rate 8Kbit ceil 5Mbit"}));
  EXPECT_TRUE(logs.contains("tc reconcile: re-shaped 3 active vouchers"));
  const auto set = nft::read_authorized_macs();
  ASSERT_TRUE(set);
  for (const nft::AuthorizedMac& m : *set) {
    // An element about to end gets the portal's window; one held longer keeps its time.
    const std::int64_t want = m.mac == "aa:00:00:00:00:05"   ? 300
                               : m.mac == "aa:00:00:00:00:06" ? 30
                                                              : 120;
    EXPECT_EQ(m.timeout_s, want) << m.mac;
  }
}

// A start or a reload rebuilds every paying device's shaping, and the firewall lets a device
// out only with its mark: a mark already right stays through the rebuild, and one that changes
// is replaced in the run that drops the old one; counters that went missing come back, and
// those present are never absent. The stand-in nft looks at the kernel's map and sets before
// each run, where a device left without a mark would be cut off.
TEST_F(Shaping, ARebuildNeverLeavesAPayingDeviceWithoutAMark) {
  add_voucher("LAN1", "aa:00:00:00:00:01");
  portal::testing::add_grant(12, "guest1", "aa:00:00:00:00:07");
  exec_sql("UPDATE guest_grants SET client_ip = '10.0.12.107'");
  neighbour("10.0.10.101", "aa:00:00:00:00:01", "eth1");
  neighbour("10.0.12.107", "aa:00:00:00:00:07", "eth0.12");
  portal::rebuild_shaping();
  const Lines right{"eth0.12 10.0.12.107 0x0000026b", "eth1 10.0.10.101 0x00000065"};
  ASSERT_EQ(marks(), right);

  const std::filesystem::path missed = fake.dir() / "missed";
  const struct {
    const char* what;
    const char* before;  // the map's and sets' elements changed before the rebuild
    Lines gone;          // the elements it took away
  } cases[] = {
      {"every mark right", "", {}},
      {"both marks stale",
       "delete element inet taluvex client_marks { \"eth0.12\" . 10.0.12.107 }\n"
       "add element inet taluvex client_marks { \"eth0.12\" . 10.0.12.107 : 1 }\n"
       "delete element inet taluvex client_marks { \"eth1\" . 10.0.10.101 }\n"
       "add element inet taluvex client_marks { \"eth0.12\" . 10.0.10.101 : 0x65 }\n",
       {}},
      {"counters gone, marks right",
       "delete element inet taluvex tether_own { \"eth1\" . 10.0.10.101 }\n"
       "delete element inet taluvex tether_hop { \"eth0.12\" . 10.0.12.107 }\n",
       {"set tether_own 10.0.10.101", "set tether_hop 10.0.12.107"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (*c.before != '\0') host_ok({"nft", "-f", "-"}, c.before);
    Lines watched;
    for (const char* ip : {"10.0.12.107", "10.0.10.101"}) {
      for (const std::string& e : elements_of(ip)) {
        if (std::find(c.gone.begin(), c.gone.end(), e) == c.gone.end()) watched.push_back(e);
      }
    }
    std::filesystem::remove(missed);
    {
      const portal::testing::Watched nft_runs(fake, nft::NFT_BIN, "nft",
                                              never_absent(watched, missed));
      portal::rebuild_shaping();
    }
    EXPECT_FALSE(std::filesystem::exists(missed)) << taluvex::testing::read_file(missed);
    EXPECT_EQ(marks(), right);
    EXPECT_EQ(counted(), (Lines{"eth0.12 10.0.12.107", "eth1 10.0.10.101"}));
  }
}

// A start or a reload shapes the grants' devices in the vouchers' batches: as many processes
// for thirty grants as for three, even after a ruleset load took every mark and counter, and
// every grant has its classes again when the rebuild returns. A device that holds a voucher
// and a grant is shaped once, and a grant whose device is seen at another address than its
// recorded one is not shaped there.
TEST_F(Shaping, TheRebuildShapesGrantsInTheVouchersBatches) {
  add_voucher("LAN1", "aa:00:00:00:00:01");
  neighbour("10.0.10.101", "aa:00:00:00:00:01", "eth1");
  add_voucher("BOTH", "aa:00:00:00:00:02");
  portal::testing::add_grant(12, "both", "aa:00:00:00:00:02");
  portal::testing::add_grant(12, "moved", "aa:00:00:00:00:09");
  exec_sql("UPDATE guest_grants SET client_ip = CASE name WHEN 'both' THEN '10.0.12.102' ELSE "
           "'10.0.12.109' END");
  neighbour("10.0.12.102", "aa:00:00:00:00:02", "eth0.12");
  neighbour("10.0.12.209", "aa:00:00:00:00:09", "eth0.12");
  Lines want_marks{"eth0.12 10.0.12.102 0x00000266", "eth1 10.0.10.101 0x00000065"};
  Lines want_download{"1:266 parent 1:1 rate 8Kbit ceil 5Mbit"};
  Lines want_filters{"10.0.12.102 1:266"};
  Lines want_upload{"1:65 parent 1:1 rate 8Kbit ceil 2Mbit", "1:266 parent 1:200 rate 8Kbit ceil 2Mbit"};
  std::vector<std::pair<std::size_t, std::size_t>> processes;  // nft, tc
  int grants = 0;
  for (const int upto : {3, 30}) {
    SCOPED_TRACE(upto);
    for (; grants < upto; ++grants) {
      const int octet = 110 + grants;
      const std::string mac = fmt::format("aa:00:00:00:01:{:02x}", octet);
      const std::string address = fmt::format("10.0.12.{}", octet);
      portal::testing::add_grant(12, fmt::format("guest{}", grants), mac);
      taluvex::db::exec("UPDATE guest_grants SET client_ip = ? WHERE mac = ?", address, mac);
      neighbour(address, mac, "eth0.12");
      want_marks.push_back(fmt::format("eth0.12 {} 0x{:08x}", address, 0x200 + octet));
      want_download.push_back(fmt::format("1:{:x} parent 1:1 rate 8Kbit ceil 5Mbit", 0x200 + octet));
      want_upload.push_back(fmt::format("1:{:x} parent 1:200 rate 8Kbit ceil 2Mbit", 0x200 + octet));
      want_filters.push_back(fmt::format("{} 1:{:x}", address, 0x200 + octet));
    }
    host_ok({"nft", "-f", "-"}, "flush ruleset\n" + taluvex::nft_ruleset::render());
    const std::size_t nft_before = fake.calls("nft").size();
    const std::size_t tc_before = stand_in->processes();
    {
      const portal::testing::Watched nft_runs(fake, nft::NFT_BIN, "nft");
      portal::rebuild_shaping();
    }
    processes.emplace_back(fake.calls("nft").size() - nft_before,
                           stand_in->processes() - tc_before);
    std::sort(want_marks.begin(), want_marks.end());
    std::sort(want_download.begin(), want_download.end());
    std::sort(want_upload.begin(), want_upload.end());
    std::sort(want_filters.begin(), want_filters.end());
    EXPECT_EQ(marks(), want_marks);
    EXPECT_EQ(TcStandIn::u32_filters("eth0.12"), want_filters);
    EXPECT_EQ(counted().size(), want_marks.size());
    EXPECT_EQ(client_classes("eth0.12"), want_download);
    EXPECT_EQ(client_classes("eth0"), want_upload);
  }
  EXPECT_EQ(processes[1], processes[0]);
  EXPECT_EQ(ip_runs(fake, "-j neigh"), std::vector<Lines>{});
}

// The sharing check sees a grant's device since it connected, not since the last reload.
TEST_F(Shaping, TheRebuildKeepsAGrantsCounts) {
  portal::testing::add_grant(12, "guest1", "aa:00:00:00:00:07");
  exec_sql("UPDATE guest_grants SET client_ip = '10.0.12.107'");
  neighbour("10.0.12.107", "aa:00:00:00:00:07", "eth0.12");
  portal::rebuild_shaping();
  host_ok({"nft", "-f", "-"},
          "delete element inet taluvex tether_own { \"eth0.12\" . 10.0.12.107 }\n"
          "add element inet taluvex tether_own { \"eth0.12\" . 10.0.12.107 counter packets 9 "
          "bytes 900 }\n"
          "delete element inet taluvex tether_hop { \"eth0.12\" . 10.0.12.107 }\n"
          "add element inet taluvex tether_hop { \"eth0.12\" . 10.0.12.107 counter packets 4 "
          "bytes 400 }\n");
  portal::rebuild_shaping();
  EXPECT_EQ(nft::read_tether_counters().at("10.0.12.107"), (nft::TetherCounts{9, 4}));
  EXPECT_EQ(client_classes("eth0.12"), (Lines{"1:26b parent 1:1 rate 8Kbit ceil 5Mbit"}));
}

TEST_F(Shaping, ARefusedReauthorizationIsStillShapedAndCounted) {
  add_voucher("LAN1", "aa:00:00:00:00:01");
  neighbour("10.0.10.101", "aa:00:00:00:00:01", "eth1");
  // A table without the set: nft refuses the whole re-authorization.
  host_ok({"nft", "-f", "-"}, "flush ruleset\ntable inet taluvex {\n}\n");
  LogCapture logs;
  portal::setup_bandwidth_tree();
  EXPECT_TRUE(logs.contains("reconcile re-auth failed (mac=aa:00:00:00:00:01): "));
  EXPECT_TRUE(logs.contains("tc reconcile: re-shaped 1 active vouchers"));
  EXPECT_EQ(client_classes("eth1"), (Lines{"1:65 parent 1:1 rate 8Kbit ceil 5Mbit"}));
}

TEST_F(Shaping, TheRebuildCreatesMissingChainsAndLooksUpNoEmptyMac) {
  // Right after a ruleset load the two runtime chains do not exist.
  add_voucher("NOMAC", "");
  LogCapture logs;
  portal::setup_bandwidth_tree();
  EXPECT_EQ(chain_rules("client_mark").size(), 1u) << "the chain's one lookup";
  EXPECT_EQ(chain_rules("tether_watch").size(), 2u);
  EXPECT_EQ(marks(), Lines{});
  EXPECT_EQ(counted(), Lines{});
  EXPECT_EQ(ip_runs(fake, "-j neigh"), std::vector<Lines>{});
  EXPECT_TRUE(logs.contains("tc reconcile: re-shaped 0 active vouchers"));

  add_voucher("LAN1", "aa:00:00:00:00:01");
  neighbour("10.0.10.101", "aa:00:00:00:00:01", "eth1");
  host_ok({"nft", "delete", "chain", "inet", "taluvex", "client_mark"});
  host_ok({"nft", "delete", "chain", "inet", "taluvex", "tether_watch"});
  host_ok({"nft", "delete", "set", "inet", "taluvex", "tether_hop"});
  portal::setup_bandwidth_tree();
  EXPECT_EQ(chain_rules("client_mark").size(), 1u);
  EXPECT_EQ(chain_rules("tether_watch").size(), 2u);
  EXPECT_EQ(marks(), (Lines{"eth1 10.0.10.101 0x00000065"}));
  EXPECT_EQ(counted(), (Lines{"eth1 10.0.10.101"}));
}

// Settings that cannot be read (a busy database) leave the trees and the classes as they are,
// and cost a client its classes, never its mark: the firewall forwards only marked clients.
TEST_F(Shaping, UnreadableSettingsChangeNoTreeAndCostNoMark) {
  portal::setup_bandwidth_tree();
  portal::apply_shaping("10.0.10.123");
  exec_sql("ALTER TABLE config RENAME TO config_old");
  LogCapture logs;
  portal::setup_bandwidth_tree();
  portal::apply_shaping("10.0.10.124");
  EXPECT_TRUE(logs.contains("bandwidth settings missing; skipping tc setup"));
  EXPECT_EQ(client_classes("eth1"), (Lines{"1:7b parent 1:1 rate 8Kbit ceil 5Mbit"}));
  EXPECT_EQ(marks(), (Lines{"eth1 10.0.10.123 0x0000007b", "eth1 10.0.10.124 0x0000007c"}));
  EXPECT_EQ(counted(), (Lines{"eth1 10.0.10.123", "eth1 10.0.10.124"}));
}

// A grant's device is marked again whatever the vouchers' part of the rebuild could read: the
// mark is its way out.
TEST_F(Shaping, AGrantIsMarkedWhenTotalsOrVouchersAreUnreadable) {
  portal::testing::add_grant(12, "guest1", "aa:00:00:00:00:07");
  exec_sql("UPDATE guest_grants SET client_ip = '10.0.12.107'");
  neighbour("10.0.12.107", "aa:00:00:00:00:07", "eth0.12");
  for (const char* unreadable : {"config", "vouchers"}) {
    SCOPED_TRACE(unreadable);
    host_ok({"nft", "-f", "-"}, "flush ruleset\n" + taluvex::nft_ruleset::render());
    exec_sql(std::string("ALTER TABLE ") + unreadable + " RENAME TO unreadable");
    portal::rebuild_shaping();
    exec_sql(std::string("ALTER TABLE unreadable RENAME TO ") + unreadable);
    EXPECT_EQ(marks(), (Lines{"eth0.12 10.0.12.107 0x0000026b"}));
    EXPECT_EQ(counted(), (Lines{"eth0.12 10.0.12.107"}));
  }
}

// A portal started while the settings could not be read still makes the chain that marks the
// clients, or every customer it connects would be held at the portal until the next rebuild.
TEST_F(Shaping, UnreadableTotalsStillMakeTheChains) {
  exec_sql("ALTER TABLE config RENAME TO config_old");
  portal::setup_bandwidth_tree();
  EXPECT_EQ(chain_rules("client_mark").size(), 1u);
  EXPECT_EQ(chain_rules("tether_watch").size(), 2u);
  portal::apply_shaping("10.0.10.123");
  EXPECT_EQ(marks(), (Lines{"eth1 10.0.10.123 0x0000007b"}));
  EXPECT_EQ(counted(), (Lines{"eth1 10.0.10.123"}));
}

// Per-client caps that cannot be read (the totals can) give no classes, but every client its
// mark, connected or rebuilt.
TEST_F(Shaping, UnreadableCapsStillMarkEveryClient) {
  put_config("portal_bandwidth_per_client_down_kbps", "5000");
  put_config("portal_bandwidth_per_client_up_kbps", "2000");
  // Reading either cap fails (an integer overflow in the view), the other rows read.
  exec_sql(
      "ALTER TABLE config RENAME TO config_old; CREATE VIEW config AS SELECT key, CASE WHEN key "
      "LIKE 'portal_bandwidth_per_client%' THEN abs(-9223372036854775807 - 1) ELSE value END AS "
      "value, updated_at FROM config_old");
  add_voucher("LAN1", "aa:00:00:00:00:01");
  neighbour("10.0.10.101", "aa:00:00:00:00:01", "eth1");
  LogCapture logs;
  portal::setup_bandwidth_tree();
  EXPECT_TRUE(logs.contains("tc reconcile: re-shaped 1 active vouchers"));
  portal::apply_shaping("10.0.10.123");
  EXPECT_EQ(marks(), (Lines{"eth1 10.0.10.101 0x00000065", "eth1 10.0.10.123 0x0000007b"}));
  EXPECT_EQ(counted(), (Lines{"eth1 10.0.10.101", "eth1 10.0.10.123"}));
  EXPECT_EQ(client_classes("eth1"), Lines{});
  EXPECT_EQ(client_classes("eth0"), Lines{});
}
