// Client teardown against the real nft and tc (fw filters through the stand-in): the three
// kinds of objects of a segment client and of a primary-LAN client, the address found by MAC,
// nothing to find, and removals that fail.
#include "session/teardown.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "common/base/fmt.hpp"
#include "common/firewall/nft/internal.hpp"
#include "common/firewall/nft_fixture.hpp"
#include "session/logger.hpp"
#include "session_support.hpp"

namespace st = taluvex::session::testing;
namespace nft = taluvex::nft;
using taluvex::session::Neighbours;
using taluvex::session::teardown_address;
using taluvex::session::teardown_shaping;
using taluvex::testing::FakeCommands;
using taluvex::testing::LogCapture;

namespace {

class Teardown : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here returns from SetUp(), and gtest then skips the test body, so no test
    // compares log lines without logging set up.
    ASSERT_TRUE(taluvex::session::setup_logging());
    st::fresh_box();
  }
  FakeCommands fake;
  st::HostStandIns stand_ins{fake};
};

const std::string LAN_MAC = "02:00:00:00:10:50";
const std::string SEG_MAC = "02:00:00:00:12:57";

}  // namespace

TEST_F(Teardown, SegmentAndPrimaryLanClients) {
  st::connect_clients({{"10.0.12.57", SEG_MAC, 12},
                       {"10.0.10.150", LAN_MAC, std::nullopt},
                       {"10.0.10.15", "02:00:00:00:10:15", std::nullopt}});
  // Capture starts after the clients are connected, so the exact comparisons below cover the
  // teardown alone.
  LogCapture logs;
  teardown_shaping("10.0.12.57");
  teardown_shaping("10.0.10.150");
  // The first flag is membership of the authorized set; flags not given are false. {true}
  // therefore means that mark, counters and classes are gone while the element in the set stays.
  EXPECT_EQ(st::client_objects("10.0.12.57", SEG_MAC, 12), (st::ClientObjects{true}))
      << "the authorized set is the callers'";
  EXPECT_EQ(st::client_objects("10.0.10.150", LAN_MAC), (st::ClientObjects{true}));
  EXPECT_EQ(st::client_objects("10.0.10.15", "02:00:00:00:10:15"), st::ALL_OBJECTS)
      << "a neighbour's address that the removed one begins";
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{"shaping torn down for 10.0.12.57 (vlan=12)",
                                      "shaping torn down for 10.0.10.150 (vlan=None)"}));
  logs.clear();
  // The line says that the teardown ran, not that it found something: with nothing left to remove
  // it is logged again, and without a warning.
  teardown_shaping("10.0.10.150");
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{"shaping torn down for 10.0.10.150 (vlan=None)"}))
      << "twice removes nothing the second time";
}

// The clients of one pass: their marks and counters from one listing of the map and of each
// set (over nfnetlink) and one transaction, their filters and classes over rtnetlink (no process), the
// neighbours' kept; a refused transaction falls back to each element on its own.
TEST_F(Teardown, ThePassesClientsInOneBatch) {
  st::connect_clients({{"10.0.12.57", SEG_MAC, 12},
                       {"10.0.10.150", LAN_MAC, std::nullopt},
                       {"10.0.10.15", "02:00:00:00:10:15", std::nullopt},
                       {"10.0.10.16", "02:00:00:00:10:16", std::nullopt},
                       {"10.0.12.5", "02:00:00:00:12:05", 12}});
  LogCapture logs;
  // Connecting the clients may have run both programs already, so only the differences from these
  // counts matter. They are compared before client_objects() is called, which keeps its own
  // lookups out of them.
  const std::size_t before = stand_ins.processes("nft");
  const std::size_t tc_before = stand_ins.processes("tc");
  teardown_shaping(std::vector<std::string>{"10.0.12.57", "10.0.10.15"});
  EXPECT_EQ(stand_ins.processes("nft"), before + 1)
      << "one transaction, the map and the sets listed over nfnetlink";
  EXPECT_EQ(stand_ins.processes("tc"), tc_before) << "filters and classes over rtnetlink";
  EXPECT_EQ(st::client_objects("10.0.12.57", SEG_MAC, 12), (st::ClientObjects{true}));
  EXPECT_EQ(st::client_objects("10.0.10.15", "02:00:00:00:10:15"), (st::ClientObjects{true}));
  EXPECT_EQ(st::client_objects("10.0.10.150", LAN_MAC), st::ALL_OBJECTS)
      << "a neighbour whose address the removed one begins";
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{"shaping torn down for 10.0.12.57 (vlan=12)",
                                      "shaping torn down for 10.0.10.15 (vlan=None)"}));

  // Every transaction of more than one element refused.
  logs.clear();
  {
    // The hook sees the elements of each deletion before it is made. Two clients bring several
    // elements, so the joint transaction is refused on every attempt, while a deletion of a single
    // element passes. The hook is gone at the end of this block.
    const nft::internal::ScopedSeams refusing(
        {.before_deleting_elements = [](const auto& elements) {
          if (elements.size() > 1) throw nft::NftError("Device or resource busy");
        }});
    teardown_shaping(std::vector<std::string>{"10.0.10.16", "10.0.12.5"});
  }
  // The refusal costs one line for the whole batch; both clients then get their usual line, since
  // the single removals succeeded.
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{
                "client elements of 2 addresses: transaction failed again, removing each on its "
                "own: Device or resource busy",
                "shaping torn down for 10.0.10.16 (vlan=None)",
                "shaping torn down for 10.0.12.5 (vlan=12)"}));
  stand_ins.clear_rules();
  EXPECT_EQ(st::client_objects("10.0.10.16", "02:00:00:00:10:16"), (st::ClientObjects{true}));
  EXPECT_EQ(st::client_objects("10.0.12.5", "02:00:00:00:12:05", 12), (st::ClientObjects{true}));
  EXPECT_EQ(st::client_objects("10.0.10.150", LAN_MAC), st::ALL_OBJECTS);
}

// A map that cannot be listed fails the batch and the first client's own removal alike: the
// others are not tried one by one (each would wait out the same failure), and their classes
// still go.
TEST_F(Teardown, AChainThatCannotBeListedIsNotTriedOncePerClient) {
  st::connect_clients({{"10.0.10.15", "02:00:00:00:10:15", std::nullopt},
                       {"10.0.10.16", "02:00:00:00:10:16", std::nullopt},
                       {"10.0.10.17", "02:00:00:00:10:17", std::nullopt}});
  LogCapture logs;
  // Only the call inside the lambda is cut off from nfnetlink, so the state can be read again
  // afterwards.
  taluvex::testing::nft_fixture::without_nfnetlink([] {
    teardown_shaping(std::vector<std::string>{"10.0.10.15", "10.0.10.16", "10.0.10.17"});
  });
  const std::vector<std::string> lines = logs.lines();
  // Fatal, because the indexing below would run past a shorter vector. The first three lines tell
  // of the failure; the other three are only counted.
  ASSERT_EQ(lines.size(), 6u) << testing::PrintToString(lines);
  EXPECT_EQ(lines[0],
            "shaping teardown: nft rules of 3 clients in one batch failed, one by one instead: "
            "listing client_marks: nfnetlink socket: Operation not permitted");
  EXPECT_EQ(lines[1],
            "shaping teardown: remove_client_mark(10.0.10.15) failed: listing client_marks: "
            "nfnetlink socket: Operation not permitted");
  // Three clients less the one tried on its own leaves 2.
  EXPECT_EQ(lines[2],
            "shaping teardown: nft rules of 2 more clients left in place after that failure");
  stand_ins.clear_rules();
  // The number serves both as the last octet of the address and as the last two digits of the MAC.
  for (const int n : {15, 16, 17}) {
    const std::string ip = "10.0.10." + std::to_string(n);
    const st::ClientObjects left = st::client_objects(ip, "02:00:00:00:10:" + std::to_string(n));
    // Marks and counters have to be listed over nfnetlink before they can be removed, so they
    // stay; the classes go over rtnetlink and are not held up.
    EXPECT_TRUE(left.mark && left.tether) << ip;
    EXPECT_FALSE(left.download_class || left.upload_class) << ip << "'s classes";
  }
}

TEST_F(Teardown, TheAddressFromTheRowOrTheNeighbourTable) {
  const Neighbours neighbours({"eth1", "eth0.12", "eth0.14"},
                              {{"eth0.14", {"10.0.14.9", "02:00:00:00:00:09", {"REACHABLE"}}},
                               {"eth9", {"10.0.99.1", "02:00:00:00:00:01", {"REACHABLE"}}},
                               {"eth0.12", {"fe80::1", "02:00:00:00:00:02", {"STALE"}}},
                               {"eth0.12", {"10.0.12.2", "02:00:00:00:00:02", {"FAILED"}}},
                               {"eth0.12", {"10.0.12.22", "02:00:00:00:00:02", {"STALE"}}},
                               {"eth1", {"10.0.10.2", "02:00:00:00:00:02", {"INCOMPLETE"}}},
                               {"eth0.12", {"10.0.12.9", "02:00:00:00:00:09", {"STALE"}}}});
  // An address in the row wins even when the MAC is known elsewhere. Null, empty and "unknown" all
  // fall back to the MAC, and an empty or unmatched MAC gives no address.
  const struct {
    std::optional<std::string> client_ip;
    std::string mac;
    std::optional<std::string> address;
  } cases[] = {
      {"10.0.12.57", "", "10.0.12.57"},
      {"10.0.12.57", "02:00:00:00:00:02", "10.0.12.57"},
      {"unknown", "02:00:00:00:00:02", "10.0.10.2"},
      {"", "02:00:00:00:00:09", "10.0.12.9"},
      {std::nullopt, "02:00:00:00:00:09", "10.0.12.9"},
      {"", "", std::nullopt},
      {"unknown", "02:00:00:00:00:77", std::nullopt},
      {std::nullopt, "02:00:00:00:00:01", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(teardown_address(c.client_ip, c.mac, neighbours), c.address)
        << c.client_ip.value_or("NULL") << " " << c.mac;
  }
  // A MAC with several entries appears once; the one seen only on eth9 is absent.
  EXPECT_EQ(neighbours.present_macs(),
            (std::set<std::string>{"02:00:00:00:00:02", "02:00:00:00:00:09"}));
}

TEST_F(Teardown, FailuresAreLoggedAndTheRestStillRuns) {
  st::connect_clients({{"10.0.10.150", LAN_MAC, std::nullopt}});
  // The chain goes before the set because nft refuses to delete a set that a rule still refers to.
  st::host({"nft", "delete", "chain", "inet", "taluvex", "tether_watch"});
  st::host({"nft", "delete", "set", "inet", "taluvex", "tether_own"});
  {
    LogCapture logs;
    teardown_shaping("10.0.10.150");
    // A missing set counts as nothing to remove, unlike a listing that fails: no warning, and the
    // mark is still removed.
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{"shaping torn down for 10.0.10.150 (vlan=None)"}));
    EXPECT_EQ(st::client_objects("10.0.10.150", LAN_MAC), (st::ClientObjects{true}));
  }
  st::load_sets();
  st::connect_clients({{"10.0.10.150", LAN_MAC, std::nullopt}});
  // The failure on the tether counters is logged at debug level and would not be captured at info.
  // The logger outlives this test's teardown call, so the level is put back right after it.
  taluvex::session::logger()->set_level(spdlog::level::debug);
  LogCapture logs;
  taluvex::testing::nft_fixture::without_nfnetlink([] { teardown_shaping("10.0.10.150"); });
  taluvex::session::logger()->set_level(spdlog::level::info);
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{
                "shaping teardown: remove_client_mark(10.0.10.150) failed: listing client_marks: "
                "nfnetlink socket: Operation not permitted",
                "shaping teardown: tether counters(10.0.10.150) failed: listing tether_own: "
                "nfnetlink socket: Operation not permitted",
                "shaping torn down for 10.0.10.150 (vlan=None)"}));
  // Levels pair with the lines above by position: the mark's failure is a warning, the counters'
  // only debug, and the closing line info.
  EXPECT_EQ(logs.levels(), (std::vector<std::string>{"WARNING", "DEBUG", "INFO"}));
  stand_ins.clear_rules();
  // Authorized, mark and tether remain; the two class flags are left out and so expected false.
  EXPECT_EQ(st::client_objects("10.0.10.150", LAN_MAC), (st::ClientObjects{true, true, true}))
      << "the classes went all the same";
}
