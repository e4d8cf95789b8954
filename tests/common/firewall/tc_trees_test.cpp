// The HTB trees built by the real tc on veth pairs named as on the box (eth1, eth0,
// eth0.10 and the segments' eth0.<vlan>), read back from the kernel; the tc stand-in records
// the commands and makes the failures the kernel will not make by itself.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "common/base/log.hpp"
#include "common/firewall/tc.hpp"
#include "common/firewall/tc/internal.hpp"
#include "common/lan/remote_vendos.hpp"
#include "support.hpp"

namespace tc = taluvex::tc;
namespace rv = taluvex::remote_vendos;
namespace internal = taluvex::tc::internal;
using taluvex::testing::FakeCommands;
using taluvex::testing::LogCapture;
using taluvex::testing::ScopedVeth;
using taluvex::testing::TcStandIn;
using Lines = std::vector<std::string>;

namespace {

// One segment row for a test. An empty override leaves the segment on the box's own totals.
struct Segment {
  std::int64_t vlan;
  std::optional<std::int64_t> total_down, total_up;  // overrides
};

// Inserts each segment and then sets its overrides on that row. Out-of-range values are stored
// here as they are given, since the tests check that the tree builder ignores them. The database
// must be fresh, or segments from an earlier case would count in the shares.
void add_segments(const std::vector<Segment>& segments) {
  for (const Segment& s : segments) {
    rv::insert_row(s.vlan);
    rv::set_bandwidth(s.vlan, std::nullopt, std::nullopt, s.total_down, s.total_up);
  }
}

// The two classes of a bare tree with its total as tc prints it.
Lines tree(const std::string& total) {
  // Both classes get the whole total as rate and ceiling, and 1:ffff is the one the qdisc's
  // default points to. The total is written in tc's own print form, so a cap sent as 50000kbit is
  // expected here as 50Mbit.
  return {"1:1 root rate " + total + " ceil " + total,
          "1:ffff parent 1:1 rate " + total + " ceil " + total};
}

// Takes its list by value, so the caller's stays as it was. The result is sorted as text because
// it is compared with the class list as a whole, where one line out of place is a mismatch: 1:1
// comes before 1:100, and 1:900 before 1:ffff.
Lines with(Lines lines, const Lines& more) {
  lines.insert(lines.end(), more.begin(), more.end());
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Lines of INFO and above, as an operator reads them.
Lines visible(const LogCapture& logs) {
  Lines out;
  // The two lists run in parallel, one level for each line, so the same index serves both.
  const Lines lines = logs.lines(), levels = logs.levels();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (levels[i] != "DEBUG") out.push_back(levels[i] + " " + lines[i]);
  }
  return out;
}

// Each test starts with an empty database, an empty command record and a bare eth0 as the WAN. The
// LAN and segment interfaces are left to the test, because which of them exist is often what it is
// about.
class TcTrees : public ::testing::Test {
 protected:
  void SetUp() override {
    taluvex::testing::fresh_db();
    stand_in_ = std::make_unique<TcStandIn>(fake_);
  }
  FakeCommands fake_;
  std::unique_ptr<TcStandIn> stand_in_;
  ScopedVeth wan_{"eth0"};
};

}  // namespace

TEST_F(TcTrees, SharesAndCeilingsOfTheUploadTree) {
  ScopedVeth lan("eth1");
  std::vector<std::unique_ptr<ScopedVeth>> segment_ifaces;
  // The interfaces for VLANs 11 to 19 stay up through all the cases, so the nine-segment case
  // finds each of its own. No case here depends on a missing interface.
  for (std::int64_t vlan = 11; vlan <= 19; ++vlan) {
    segment_ifaces.push_back(std::make_unique<ScopedVeth>(rv::vlan_iface(vlan)));
  }
  // A segment's rate is the WAN total divided by the segments plus one, the extra share being the
  // primary LAN's: 20000 with two segments gives 20000/3 = 6666. The ceiling is the override or
  // the total, whichever is lower, and the rate never exceeds it, so an override of 5000 gives
  // 5Mbit for both. With nine segments 64/10 = 6 is raised to the floor of 8.
  const struct Case {
    const char* name;
    std::vector<Segment> segments;
    std::int64_t down, up;
    const char* wan_total;
    Lines wan_parents;
    std::map<std::string, std::string> download_totals;
  } cases[] = {
      {"no segments", {}, 50000, 20000, "20Mbit", {}, {{"eth1", "50Mbit"}}},
      {"two segments share the WAN",
       {{11, {}, {}}, {12, {}, {}}},
       50000,
       20000,
       "20Mbit",
       {"1:100 parent 1:1 rate 6666Kbit ceil 20Mbit", "1:200 parent 1:1 rate 6666Kbit ceil 20Mbit"},
       {{"eth1", "50Mbit"}, {"eth0.11", "50Mbit"}, {"eth0.12", "50Mbit"}}},
      {"an upload override below the share",
       {{11, {}, 5000}},
       50000,
       20000,
       "20Mbit",
       {"1:100 parent 1:1 rate 5Mbit ceil 5Mbit"},
       {{"eth0.11", "50Mbit"}}},
      {"an upload override above the WAN total",
       {{11, {}, 50000}},
       50000,
       20000,
       "20Mbit",
       {"1:100 parent 1:1 rate 10Mbit ceil 20Mbit"},
       {}},
      {"overrides outside 64..10,000,000 are ignored",
       {{11, 10, 63}, {12, 20000000, 10000001}},
       50000,
       21000,
       "21Mbit",
       {"1:100 parent 1:1 rate 7Mbit ceil 21Mbit", "1:200 parent 1:1 rate 7Mbit ceil 21Mbit"},
       {{"eth0.11", "50Mbit"}, {"eth0.12", "50Mbit"}}},
      {"a download override is the segment's alone",
       {{11, 8000, {}}},
       50000,
       20000,
       "20Mbit",
       {"1:100 parent 1:1 rate 10Mbit ceil 20Mbit"},
       {{"eth1", "50Mbit"}, {"eth0.11", "8Mbit"}}},
      {"the share never drops below the floor",
       {{11, {}, {}},
        {12, {}, {}},
        {13, {}, {}},
        {14, {}, {}},
        {15, {}, {}},
        {16, {}, {}},
        {17, {}, {}},
        {18, {}, {}},
        {19, {}, {}}},
       50000,
       64,
       "64Kbit",
       {"1:100 parent 1:1 rate 8Kbit ceil 64Kbit", "1:200 parent 1:1 rate 8Kbit ceil 64Kbit",
        "1:300 parent 1:1 rate 8Kbit ceil 64Kbit", "1:400 parent 1:1 rate 8Kbit ceil 64Kbit",
        "1:500 parent 1:1 rate 8Kbit ceil 64Kbit", "1:600 parent 1:1 rate 8Kbit ceil 64Kbit",
        "1:700 parent 1:1 rate 8Kbit ceil 64Kbit", "1:800 parent 1:1 rate 8Kbit ceil 64Kbit",
        "1:900 parent 1:1 rate 8Kbit ceil 64Kbit"},
       {}},
      {"totals of 0 are 1kbit", {}, 0, 0, "1Kbit", {}, {{"eth1", "1Kbit"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's segments from the database, but not their trees from the kernel:
    // a segment interface that this case does not use keeps its old tree. That is why download
    // trees are checked just for the interfaces a case names.
    taluvex::testing::fresh_db();
    add_segments(c.segments);
    LogCapture logs;
    const std::size_t before = stand_in_->commands().size();
    tc::setup_root_qdiscs(c.down, c.up);

    EXPECT_EQ(TcStandIn::classes("eth0"), with(tree(c.wan_total), c.wan_parents));
    for (const auto& [iface, total] : c.download_totals) {
      EXPECT_EQ(TcStandIn::classes(iface), tree(total)) << iface;
    }
    // A download tree takes six commands (delete root, add root, two classes, hash table, link
    // filter), the WAN tree four, and each segment one more for its parent class on the WAN. Two
    // segments make 6*3 + 4 + 2 = 24.
    EXPECT_EQ(stand_in_->commands().size() - before,
              6 * (1 + c.segments.size()) + 4 + c.segments.size());
    EXPECT_TRUE(logs.contains("tc upload tree on eth0: total_up=" + std::to_string(c.up) +
                              " kbps, remote_vendos=" + std::to_string(c.segments.size())));
    EXPECT_TRUE(
        logs.contains("tc download tree on eth1: total_down=" + std::to_string(c.down) + " kbps"));
  }
  // The totals of 0 went to tc as 1kbit, the lowest rate it takes.
  const std::vector<Lines> ran = stand_in_->commands();
  EXPECT_NE(std::find(ran.begin(), ran.end(),
                      Lines{"class", "add", "dev", "eth0", "parent", "1:1", "classid", "1:ffff",
                            "htb", "rate", "1kbit", "ceil", "1kbit"}),
            ran.end());
}

// The download tree also gets the clients' hash table, keyed on the destination's last
// octet, and the filter that links every IPv4 packet to it.
TEST_F(TcTrees, NoSegmentsIsTenCommandsInTheirOrder) {
  ScopedVeth lan("eth1");
  LogCapture logs;
  tc::setup_root_qdiscs(50000, 20000);
  const auto tree_commands = [](const std::string& iface, const std::string& total) {
    return std::vector<Lines>{
        {"qdisc", "del", "dev", iface, "root"},
        {"qdisc", "add", "dev", iface, "root", "handle", "1:", "htb", "default", "ffff"},
        {"class", "add", "dev", iface, "parent", "1:", "classid", "1:1", "htb", "rate", total,
         "ceil", total},
        {"class", "add", "dev", iface, "parent", "1:1", "classid", "1:ffff", "htb", "rate", total,
         "ceil", total}};
  };
  const auto down = tree_commands("eth1", "50000kbit"), up = tree_commands("eth0", "20000kbit");
  // Batched in stages: each step on both interfaces at once.
  std::vector<Lines> expected;
  // A stage holds the same step of both trees, so the LAN and WAN commands alternate while the
  // steps within one tree keep their order. Each step needs the one before it, as a class cannot
  // be added under a missing parent.
  for (std::size_t step = 0; step < 4; ++step)
    expected.insert(expected.end(), {down[step], up[step]});
  // The table 2: has to exist before the next filter can link to it. Its 256 buckets cover each
  // value of one octet.
  expected.push_back({"filter", "add", "dev", "eth1", "parent", "1:", "prio", "1", "protocol",
                      "ip", "handle", "2:", "u32", "divisor", "256"});
  expected.push_back({"filter", "add", "dev", "eth1", "parent", "1:", "prio", "1", "protocol",
                      "ip", "u32", "ht", "800::", "match", "ip", "dst", "0.0.0.0/0", "hashkey",
                      "mask", "0x000000ff", "at", "16", "link", "2:"});
  EXPECT_EQ(stand_in_->commands(), expected);
  // Ten commands in six processes: four stages shared by the two trees, then one for each of the
  // two filters, which the WAN tree does not have.
  EXPECT_EQ(stand_in_->processes(), 6u);
  EXPECT_EQ(visible(logs),
            (Lines{"INFO tc download tree on eth1: total_down=50000 kbps",
                   "INFO tc upload tree on eth0: total_up=20000 kbps, remote_vendos=0"}));
  EXPECT_TRUE(tc::is_initialized());
  EXPECT_TRUE(tc::is_initialized("eth0"));
}

// Each tree stands alone: a segment whose interface is missing gets no tree, and still its
// parent class on the WAN; it waits for its interface, which is no failure. A tree that fails
// on an interface that is there is one.
TEST_F(TcTrees, ASegmentWithoutItsInterface) {
  ScopedVeth lan("eth1"), seg11("eth0.11");
  add_segments({{11, {}, {}}, {13, {}, {}}});
  LogCapture logs;
  tc::setup_root_qdiscs(50000, 30000);
  EXPECT_EQ(visible(logs),
            (Lines{"INFO tc download tree on eth1: total_down=50000 kbps",
                   "INFO tc download tree on eth0.11 (vlan 11): total_down=50000 kbps",
                   "INFO tc download tree on eth0.13 (vlan 13) waits for its interface, which is "
                   "not there: it is built at the next shaping rebuild once the interface is up",
                   "INFO tc upload tree on eth0: total_up=30000 kbps, remote_vendos=2"}));
  EXPECT_EQ(TcStandIn::classes("eth0.11"), tree("50Mbit"));
  // The segment without an interface still counts in the division: 30000/3 = 10000 for each, where
  // leaving it out would give 15000.
  EXPECT_EQ(TcStandIn::classes("eth0"),
            with(tree("30Mbit"), {"1:100 parent 1:1 rate 10Mbit ceil 30Mbit",
                                  "1:300 parent 1:1 rate 10Mbit ceil 30Mbit"}));

  // eth0.11 does exist, so this failure must be reported as a failed setup and not as waiting for
  // the interface.
  stand_in_->fail("qdisc add dev eth0.11 root", "Error: scripted failure.");
  logs.clear();
  tc::setup_root_qdiscs(50000, 30000);
  EXPECT_TRUE(logs.contains(
      "tc download setup on eth0.11 (vlan 11) failed: tc failed: Error: scripted failure."))
      << testing::PrintToString(visible(logs));
}

TEST_F(TcTrees, PrimaryLanOnTheFallbackAndTearDown) {
  // With eth1 absent the primary LAN is the management VLAN's eth0.10, and its tree is built
  // there.
  ScopedVeth mgmt("eth0.10"), seg11("eth0.11");
  add_segments({{11, {}, {}}});
  LogCapture logs;
  tc::setup_root_qdiscs(40000, 20000);
  EXPECT_TRUE(logs.contains("tc download tree on eth0.10: total_down=40000 kbps"));
  EXPECT_EQ(TcStandIn::classes("eth0.10"), tree("40Mbit"));
  EXPECT_TRUE(tc::is_initialized());

  const std::size_t before = stand_in_->commands().size();
  logs.clear();
  tc::tear_down_qdiscs();
  const std::vector<Lines> commands = stand_in_->commands();
  // Teardown tries both possible primary interfaces, whichever one is in use now, so a tree left
  // from a time when the other was primary goes too. The WAN and the segments follow.
  EXPECT_EQ(
      std::vector<Lines>(commands.begin() + static_cast<std::ptrdiff_t>(before), commands.end()),
      (std::vector<Lines>{{"qdisc", "del", "dev", "eth1", "root"},
                          {"qdisc", "del", "dev", "eth0.10", "root"},
                          {"qdisc", "del", "dev", "eth0", "root"},
                          {"qdisc", "del", "dev", "eth0.11", "root"}}));
  EXPECT_EQ(visible(logs), Lines{});  // eth1 missing, and nothing else failed
  for (const char* iface : {"eth0.10", "eth0", "eth0.11"}) {
    EXPECT_FALSE(tc::is_initialized(iface)) << iface;
    EXPECT_EQ(TcStandIn::classes(iface), Lines{}) << iface;
  }
}

TEST_F(TcTrees, TearDownReportsWhatFails) {
  ScopedVeth lan("eth1");
  // No tree was built in this test, so the deletions on the bare eth1 and the missing eth0.10 fail
  // as well. They are harmless and stay out of the visible lines, which leaves the scripted one
  // alone.
  stand_in_->fail("qdisc del dev eth0 root", "Error: scripted failure.");
  LogCapture logs;
  tc::tear_down_qdiscs();
  EXPECT_EQ(visible(logs),
            Lines{"WARNING tc teardown on eth0 failed: tc failed: Error: scripted failure."});
}

TEST_F(TcTrees, ARebuildGivesTheSameTreesWithoutTheClients) {
  ScopedVeth lan("eth1"), seg11("eth0.11");
  add_segments({{11, {}, 6000}});
  // Takes classes and filters together, because a leftover client filter would not show in the
  // class list.
  const auto snapshot = [] {
    std::map<std::string, Lines> state;
    for (const char* iface : {"eth1", "eth0", "eth0.11"}) {
      state[iface] = TcStandIn::classes(iface);
      const Lines filters = TcStandIn::u32_filters(iface);
      state[iface].insert(state[iface].end(), filters.begin(), filters.end());
    }
    return state;
  };
  tc::setup_root_qdiscs(50000, 20000);
  const auto first = snapshot();
  tc::add_client_class("10.0.10.150", 5000, 1000);
  tc::add_client_class("10.0.11.120", 3000, 1000, 11);
  // Proves that the clients did change the snapshot; without this the equality after the rebuild
  // could hold for nothing.
  EXPECT_NE(snapshot(), first);
  tc::setup_root_qdiscs(50000, 20000);
  EXPECT_EQ(snapshot(), first);
  EXPECT_EQ(first.at("eth0"), with(tree("20Mbit"), {"1:100 parent 1:1 rate 6Mbit ceil 6Mbit"}));
}

// Without the segment list the upload tree cannot be rebuilt with its segments' parent
// classes, under which every segment client's upload class hangs: it stays as it is, as do
// the segments' own trees. The primary LAN's tree takes the new total.
TEST_F(TcTrees, AnUnreadableSegmentListLeavesTheUploadTree) {
  ScopedVeth lan("eth1"), seg11("eth0.11");
  add_segments({{11, {}, 6000}});
  tc::setup_root_qdiscs(50000, 20000);
  tc::add_client_class("10.0.11.120", 3000, 1000, 11);
  const Lines wan = TcStandIn::classes("eth0"), seg = TcStandIn::classes("eth0.11");
  // The client's class 1:178 is segment index 1 times 256 plus the last octet 120, which is 376 or
  // 178 in hex. It hangs under the segment's 1:100, so deleting the WAN root would take it away as
  // well.
  ASSERT_EQ(wan, with(tree("20Mbit"), {"1:100 parent 1:1 rate 6Mbit ceil 6Mbit",
                                       "1:178 parent 1:100 rate 8Kbit ceil 1Mbit"}));

  // Renaming a column makes the read of the segment list fail while the table and its rows remain,
  // which is a different case from having no segments. The totals of the next call differ from the
  // first, so a rebuilt upload tree would show.
  taluvex::testing::exec_sql("ALTER TABLE remote_vendos RENAME COLUMN subnet TO subnet_was");
  LogCapture logs;
  tc::setup_root_qdiscs(40000, 10000);

  EXPECT_EQ(TcStandIn::classes("eth0"), wan);
  EXPECT_EQ(TcStandIn::classes("eth0.11"), seg);
  EXPECT_EQ(TcStandIn::classes("eth1"), tree("40Mbit"));
  const Lines lines = visible(logs);
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  // Just the start of the line is compared, as the database's own error text follows it.
  EXPECT_TRUE(lines[0].starts_with(
      "ERROR tc setup: sub-vendo read failed (segment and upload trees left as they are): "))
      << lines[0];
  EXPECT_EQ(lines[1], "INFO tc download tree on eth1: total_down=40000 kbps");
}

TEST_F(TcTrees, IsInitializedOnlyForAnHtbRoot) {
  ScopedVeth lan("eth1");
  EXPECT_FALSE(tc::is_initialized());        // bare: the kernel's default root
  EXPECT_FALSE(tc::is_initialized("eth7"));  // missing
  const std::size_t ran = stand_in_->commands().size();
  // These are refused for their form, before any command is run, which the unchanged record size
  // below confirms. eth7 above is a proper name that simply has no interface.
  for (const char* refused : {"", " eth1", "eth1 ", "eth1\n", "a/b", "-eth1", "eth1;x", "0eth"}) {
    EXPECT_FALSE(tc::is_initialized(refused)) << refused;
    EXPECT_TRUE(tc::list_client_classes(refused).empty()) << refused;
  }
  EXPECT_EQ(stand_in_->commands().size(), ran);
  tc::setup_root_qdiscs(1000, 1000);
  EXPECT_TRUE(tc::is_initialized());
  EXPECT_TRUE(tc::is_initialized("eth1"));
}

// The batched build (a handful of processes) and the Part's one command at a time end alike:
// same trees, same log lines, down to a WAN tree that fails before its segments' parents.
TEST_F(TcTrees, BatchedBuildAgreesWithSingleCommands) {
  ScopedVeth lan("eth1"), seg11("eth0.11"), seg12("eth0.12");
  add_segments({{11, {}, {}}, {12, 9000, 4000}, {14, {}, {}}});
  // Builds over whatever the last run left, which works because each tree begins by deleting its
  // root. Logs and process counts are taken per run, so the two modes can be compared directly.
  const auto build = [&](internal::Mode mode) {
    LogCapture logs;
    const std::size_t before = stand_in_->processes();
    internal::setup_root_qdiscs(60000, 24000, mode);
    std::map<std::string, Lines> classes;
    for (const char* iface : {"eth1", "eth0", "eth0.11", "eth0.12"})
      classes[iface] = TcStandIn::classes(iface);
    return std::make_tuple(classes, visible(logs), stand_in_->processes() - before);
  };
  const auto single = build(internal::Mode::single);
  const auto batch = build(internal::Mode::batch);
  EXPECT_EQ(std::get<0>(batch), std::get<0>(single));
  EXPECT_EQ(std::get<1>(batch), std::get<1>(single));
  // Four download trees of six commands, four for the WAN and three parent classes, less the four
  // steps skipped on eth0.14 after its root cannot be added: 24 + 4 + 3 - 4 = 27.
  EXPECT_EQ(std::get<2>(single), 4u * 6 + 4 + 3 - 4);  // eth0.14's tree stops at its root
  // One process more than the six of a build without segments: the three parent classes go
  // together in a stage of their own.
  EXPECT_EQ(std::get<2>(batch), 7u);
  EXPECT_EQ(std::get<0>(batch).at("eth0"),
            with(tree("24Mbit"), {"1:100 parent 1:1 rate 6Mbit ceil 24Mbit",
                                  "1:200 parent 1:1 rate 4Mbit ceil 4Mbit",
                                  "1:400 parent 1:1 rate 6Mbit ceil 24Mbit"}));
  EXPECT_EQ(std::get<0>(batch).at("eth0.12"), tree("9Mbit"));

  // The rate in this pattern picks out the WAN's default class; the download trees have 1:ffff
  // too, but at 60000 or 9000 kbit. The failure comes after 1:1 was added, so that class remains,
  // and the segments' parents are not attempted.
  stand_in_->fail("classid 1:ffff htb rate 24000kbit", "Error: scripted failure.");
  const auto single_failed = build(internal::Mode::single);
  const auto batch_failed = build(internal::Mode::batch);
  EXPECT_EQ(std::get<0>(batch_failed), std::get<0>(single_failed));
  EXPECT_EQ(std::get<1>(batch_failed), std::get<1>(single_failed));
  EXPECT_EQ(std::get<0>(batch_failed).at("eth0"), Lines{"1:1 root rate 24Mbit ceil 24Mbit"});
  EXPECT_EQ(std::get<1>(batch_failed).back(),
            "ERROR tc upload setup on eth0 failed: tc failed: Error: scripted failure.");
}
