// Bypass set upkeep against the real set: which board addresses are exempted, the one report
// per in-pool address, and addresses that are no host of their own segment.
#include "session/bypass.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <memory>

#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "common/base/fmt.hpp"
#include "common/base/json.hpp"
#include "common/lan/remote_vendos.hpp"
#include "common/netconf/nft_ruleset.hpp"
#include "flows.hpp"
#include "session/logger.hpp"
#include "session_support.hpp"

namespace st = taluvex::session::testing;
namespace rv = taluvex::remote_vendos;
using taluvex::session::BypassUpkeep;
using taluvex::testing::LogCapture;
using Ips = std::vector<std::string>;
using Outcome = std::pair<std::vector<std::string>, Ips>;

namespace {

constexpr const char* BOARD_MAC = "02:00:00:00:0b:0d";

// The set's members as "mac . address", sorted.
Ips bypass_members() {
  const auto doc =
      nlohmann::json::parse(st::host({"nft", "-j", "list", "set", "inet", "taluvex", "vendo_bypass"}));
  Ips out;
  for (const auto& item : doc["nftables"]) {
    if (!item.contains("set") || !item["set"].contains("elem")) continue;
    for (const auto& e : item["set"]["elem"]) {
      out.push_back(e["concat"][0].get<std::string>() + " . " + e["concat"][1].get<std::string>());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The addresses of the members, all of the board's MAC.
Ips bypass_set() {
  Ips out;
  for (const std::string& member : bypass_members()) {
    EXPECT_TRUE(member.starts_with(std::string(BOARD_MAC) + " . ")) << member;
    out.push_back(member.substr(member.find(" . ") + 3));
  }
  return out;
}

// The segment's board, seen now.
void board(std::int64_t vlan, const std::optional<std::string>& ip) {
  SQLite::Database conn = taluvex::db::open_db(false);
  taluvex::db::exec_in(conn, "UPDATE remote_vendos SET esp_ip=?, esp_mac=?, esp_seen_at=? WHERE vlan=?",
                       ip, BOARD_MAC, taluvex::clock::now_unix(), vlan);
}

class Bypass : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(taluvex::session::setup_logging());
    st::fresh_state();
    st::load_sets();
  }
  // The info lines of one run, and the set it left.
  Outcome run() {
    LogCapture logs;
    upkeep.reconcile();
    return {logs.lines(), bypass_set()};
  }
  BypassUpkeep upkeep;
};

std::string reported(const std::string& ip, int vlan) {
  return "vendo_bypass: board " + ip + " on VLAN " + std::to_string(vlan) +
         " has a dynamic pool address and is not bypassed; reserve it an address outside the "
         "pool (for example .253) so that it can be exempted without a customer inheriting "
         "that address";
}

}  // namespace

TEST_F(Bypass, NoSegmentsEmptiesTheSet) {
  st::host({"nft", "add", "element", "inet", "taluvex", "vendo_bypass",
            "{ 02:00:00:00:0b:0d . 10.0.11.253 }"});
  EXPECT_EQ(run(), (Outcome{{}, {}}));
}

TEST_F(Bypass, OnlyAddressesOutsideThePoolAndEachInPoolAddressReportedOnce) {
  rv::insert_row(11);
  rv::insert_row(12);
  board(12, "10.0.12.253");
  const struct {
    std::optional<std::string> esp_ip;
    Outcome result;
  } steps[] = {
      {"10.0.11.253", {{}, {"10.0.11.253", "10.0.12.253"}}},
      {"10.0.11.100", {{reported("10.0.11.100", 11)}, {"10.0.12.253"}}},
      {"10.0.11.100", {{}, {"10.0.12.253"}}},
      {"10.0.11.250", {{reported("10.0.11.250", 11)}, {"10.0.12.253"}}},
      {"10.0.11.101", {{reported("10.0.11.101", 11)}, {"10.0.12.253"}}},
      {"10.0.11.253\n", {{}, {"10.0.11.253", "10.0.12.253"}}},
      {"10.0.11.120", {{reported("10.0.11.120", 11)}, {"10.0.12.253"}}},
      {std::nullopt, {{}, {"10.0.12.253"}}},
      {"10.0.11.120", {{reported("10.0.11.120", 11)}, {"10.0.12.253"}}},
      {" ", {{}, {"10.0.12.253"}}},
      {"10.0.11.120", {{reported("10.0.11.120", 11)}, {"10.0.12.253"}}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.esp_ip.value_or("NULL"));
    board(11, step.esp_ip);
    EXPECT_EQ(run(), step.result);
  }
  rv::set_pool(11, 2, 254);
  board(11, "10.0.11.253");
  EXPECT_EQ(run(), (Outcome{{reported("10.0.11.253", 11)}, {"10.0.12.253"}}));
}

// An address outside its segment could be anyone's; like an address that does not parse, it
// is never exempted, is reported at debug level on every run and leaves the record of
// reports as it was.
TEST_F(Bypass, AddressesThatAreNoHostOfTheSegment) {
  rv::insert_row(11);
  board(11, "10.0.11.120");
  run();
  taluvex::session::logger()->set_level(spdlog::level::debug);
  for (const char* ip : {"192.168.1.5", "10.0.12.253", "10.0.11.0", "10.0.11.1", "10.0.11.255",
                         "abc", "10.0.11.025"}) {
    SCOPED_TRACE(ip);
    board(11, ip);
    LogCapture logs;
    upkeep.reconcile();
    EXPECT_EQ(bypass_set(), Ips{});
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_TRUE(logs.lines()[0].starts_with("vendo_bypass: pool check failed for " +
                                            std::string(ip) + " (vlan 11); not bypassing: "))
        << logs.lines()[0];
  }
  taluvex::session::logger()->set_level(spdlog::level::info);
  board(11, "10.0.11.120");
  EXPECT_EQ(run(), (Outcome{{}, {}})) << "the earlier report stands";
}

TEST_F(Bypass, SegmentsThatCannotBeReadLeaveTheSetAsItIs) {
  rv::insert_row(12);
  board(12, "10.0.12.253");
  run();
  const std::string db(taluvex::db::DB_PATH);
  std::filesystem::rename(db, db + ".away");
  taluvex::session::logger()->set_level(spdlog::level::debug);
  LogCapture logs;
  upkeep.reconcile();
  taluvex::session::logger()->set_level(spdlog::level::info);
  std::filesystem::rename(db + ".away", db);
  EXPECT_EQ(bypass_set(), Ips{"10.0.12.253"});
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_TRUE(logs.lines()[0].starts_with("vendo_bypass reconcile: sub-vendo read failed: "));
}

// A board is let out only while it is seen, and only by its device: a board recorded before
// MACs were kept is not let out until it logs in again.
TEST_F(Bypass, OnlyABoardSeenLatelyIsLetOutByItsDevice) {
  rv::insert_row(11);
  rv::insert_row(12);
  const std::int64_t now = taluvex::clock::now_unix();
  taluvex::clock::pin(static_cast<double>(now));
  const std::shared_ptr<void> unpin(nullptr, [](void*) { taluvex::clock::unpin(); });
  board(11, "10.0.11.253");
  board(12, "10.0.12.253");
  const struct {
    const char* what;
    std::optional<std::int64_t> seen;
    std::optional<std::string> mac;
    Ips set;
  } cases[] = {
      {"seen now", now, BOARD_MAC, {"10.0.11.253", "10.0.12.253"}},
      {"seen just within the bound", now - rv::BOARD_PRESENT_S + 1, BOARD_MAC,
       {"10.0.11.253", "10.0.12.253"}},
      {"silent for the whole bound", now - rv::BOARD_PRESENT_S, BOARD_MAC, {"10.0.12.253"}},
      {"a sighting far ahead of the clock", now + rv::BOARD_PRESENT_S, BOARD_MAC, {"10.0.12.253"}},
      {"never seen", std::nullopt, BOARD_MAC, {"10.0.12.253"}},
      {"no MAC yet", now, std::nullopt, {"10.0.12.253"}},
      {"seen again", now, BOARD_MAC, {"10.0.11.253", "10.0.12.253"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SQLite::Database conn = taluvex::db::open_db(false);
    taluvex::db::exec_in(conn, "UPDATE remote_vendos SET esp_seen_at=?, esp_mac=? WHERE vlan=11",
                         c.seen, c.mac);
    EXPECT_EQ(run(), (Outcome{{}, c.set}));
  }
}

// The box's own ruleset, loaded: a board switched off leaves its address to another device on
// its segment (a MAC of its own), which gets nothing through to the WAN; the board itself, back
// on, gets out.
TEST_F(Bypass, AnotherDeviceOnTheBoardsAddressGetsNothing) {
  namespace tt = taluvex::testing;
  tt::link_internet("eth0");
  taluvex::testing::link_namespace("eth0.13", "10.0.13.1/24", "v13", {"10.0.13.9/24"}, "default",
                                   "10.0.13.1");
  tt::link_device("v13b", "10.0.13.253/24", "v13", "v130", "10.0.13.1");
  tt::link_device("v13x", "10.0.13.50/24", "v13", "v130", "10.0.13.1");
  rv::insert_row(13);
  ASSERT_TRUE(taluvex::nft_ruleset::write_and_reload().ok);
  taluvex::testing::record_board(13, "10.0.13.253", tt::second_device_mac("v13b"));
  upkeep.reconcile();
  const tt::Fd listener = tt::tcp_listener(tt::INET_NS, tt::INTERNET_HOST, 0);
  const int port = tt::port_of(listener);
  const auto out_from = [&](const std::string& ns, std::chrono::milliseconds wait) {
    return tt::tcp_connect(ns, "10.0.13.253", tt::INTERNET_HOST, port, wait).has_value();
  };
  EXPECT_TRUE(out_from("v13b", std::chrono::seconds(5)));

  // The board is off; the other device takes its address.
  st::host({"ip", "-n", "v13b", "link", "set", "v13bm", "down"});
  st::host({"ip", "-n", "v13x", "addr", "add", "10.0.13.253/24", "dev", "v13xm"});
  st::host({"ip", "neigh", "flush", "dev", "eth0.13"});
  EXPECT_FALSE(out_from("v13x", tt::SILENCE));

  st::host({"ip", "-n", "v13x", "addr", "del", "10.0.13.253/24", "dev", "v13xm"});
  st::host({"ip", "-n", "v13b", "link", "set", "v13bm", "up"});
  st::host({"ip", "-n", "v13b", "route", "replace", "default", "via", "10.0.13.1"});
  st::host({"ip", "neigh", "flush", "dev", "eth0.13"});
  EXPECT_TRUE(out_from("v13b", std::chrono::seconds(5)));
}
