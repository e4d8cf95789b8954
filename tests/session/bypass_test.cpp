// Bypass set upkeep against the real set: which board addresses are exempted, the one report
// per in-pool address, and addresses that are no host of their own segment.
#include "session/bypass.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <filesystem>

#include "common/base/db.hpp"
#include "common/base/fmt.hpp"
#include "common/base/json.hpp"
#include "common/lan/remote_vendos.hpp"
#include "session/logger.hpp"
#include "session_support.hpp"

namespace st = taluvex::session::testing;
namespace rv = taluvex::remote_vendos;
using taluvex::session::BypassUpkeep;
using taluvex::testing::LogCapture;
using Ips = std::vector<std::string>;
using Outcome = std::pair<std::vector<std::string>, Ips>;

namespace {

Ips bypass_set() {
  const auto doc =
      nlohmann::json::parse(st::host({"nft", "-j", "list", "set", "inet", "taluvex", "vendo_bypass"}));
  Ips out;
  for (const auto& item : doc["nftables"]) {
    if (!item.contains("set") || !item["set"].contains("elem")) continue;
    for (const auto& e : item["set"]["elem"]) out.push_back(e.get<std::string>());
  }
  std::sort(out.begin(), out.end());
  return out;
}

void board(std::int64_t vlan, const std::optional<std::string>& ip) {
  SQLite::Database conn = taluvex::db::open_db(false);
  taluvex::db::exec_in(conn, "UPDATE remote_vendos SET esp_ip=? WHERE vlan=?", ip, vlan);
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
  st::host({"nft", "add", "element", "inet", "taluvex", "vendo_bypass", "{ 10.0.11.253 }"});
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
