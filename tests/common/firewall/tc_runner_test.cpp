// The shaper's runner, rate text, address check and class numbering; and the two ways of
// running blocks of dependent commands (one process each, or batched in stages), which must
// agree command for command against the real tc on veth pairs; and the guard of its test seams.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "common/base/text.hpp"
#include "common/firewall/tc.hpp"
#include "common/firewall/tc/internal.hpp"
#include "command_limits.hpp"
#include "support.hpp"

namespace tc = taluvex::tc;
namespace internal = taluvex::tc::internal;
namespace fs = std::filesystem;
using taluvex::testing::FakeCommands;
using taluvex::testing::ScopedMount;
using taluvex::testing::ScopedVeth;
using taluvex::testing::TcStandIn;
using taluvex::testing::UnhurriedCommands;

namespace {

std::string fake_program() { return std::string(getenv("TALUVEX_SUPPORT_DIR")) + "/fakebin/_fake"; }

template <typename Call>
std::string tc_error_of(Call call) {
  try {
    call();
  } catch (const tc::TcError& e) {
    return e.what();
  }
  return "(no error)";
}

class TcRunner : public ::testing::Test {
 protected:
  void SetUp() override { taluvex::testing::fresh_db(); }
  const UnhurriedCommands unhurried_;
};

}  // namespace

TEST_F(TcRunner, NumbersClientsBySegmentAndLastOctet) {
  ScopedVeth lan("eth1");
  const struct Case {
    const char* ip;
    std::optional<std::int64_t> vlan;
    std::int64_t minor;
    const char* class_id;
    const char* parent;
    const char* down_iface;
  } cases[] = {
      {"10.0.10.123", std::nullopt, 123, "1:7b", "1:1", "eth1"},
      {"10.0.11.150", 11, 406, "1:196", "1:100", "eth0.11"},
      {"10.0.254.250", 254, 62714, "1:f4fa", "1:f400", "eth0.254"},
      // VLAN 10 named outright is index 0, yet its download interface is the VLAN's own.
      {"10.0.10.123", 10, 123, "1:7b", "1:1", "eth0.10"},
      // Only the VLAN picks the segment; the first three octets are not looked at.
      {"192.168.1.7", 12, 519, "1:207", "1:200", "eth0.12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(tc::class_minor_for_ip(c.ip, c.vlan), c.minor);
    EXPECT_EQ(tc::client_class_id(c.ip, c.vlan), c.class_id);
    EXPECT_EQ(tc::vendo_parent_id(tc::vendo_index_for_vlan(c.vlan)), c.parent);
    EXPECT_EQ(tc::download_iface_for_vlan(c.vlan), c.down_iface);
  }
  EXPECT_EQ(tc::vendo_parent_id(244), "1:f400");
}

TEST_F(TcRunner, PrimaryLanInterfaceIsLookedUpAtEveryCall) {
  EXPECT_EQ(tc::primary_lan_iface(), "eth0.10");  // eth1 absent: the management VLAN
  ScopedVeth lan("eth1");
  EXPECT_EQ(tc::primary_lan_iface(), "eth1");
  EXPECT_EQ(tc::download_iface_for_vlan(std::nullopt), "eth1");
}

TEST_F(TcRunner, RefusesEverythingButStrictDottedQuads) {
  for (const char* bad :
       {"10.0.10.256", "10.0.10", "10.0.010.5", " 10.0.10.5", "10.0.10.5\n", "", "host.example"}) {
    const std::string expected = "invalid IPv4 address: " + taluvex::text::repr(bad);
    EXPECT_EQ(tc_error_of([&] { tc::validate_ip(bad); }), expected);
    EXPECT_EQ(tc_error_of([&] { tc::class_minor_for_ip(bad); }), expected);
  }
  EXPECT_EQ(tc_error_of([] { tc::validate_ip("10.0.10.300"); }),
            "invalid IPv4 address: '10.0.10.300'");
  EXPECT_EQ(tc::validate_ip("0.0.0.0"), "0.0.0.0");
}

TEST_F(TcRunner, RateTextHasAFloorOfOne) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "1kbit"}, {-5, "1kbit"}, {1, "1kbit"}, {2048, "2048kbit"}, {5000, "5000kbit"}};
  for (const auto& [kbps, text] : cases) EXPECT_EQ(tc::kbps_to_kbit(kbps), text) << kbps;
}

TEST_F(TcRunner, FailuresCarryTcsOwnMessageAndHarmlessOnesCanBeIgnored) {
  FakeCommands fake;
  ScopedMount stand_in(fake_program(), tc::TC_BIN, nullptr, MS_BIND);
  const struct Case {
    std::string out, err;
    int rc;
    std::string plain, ignoring;  // message without and with ignore_existing ("" = returned)
  } cases[] = {
      {"", "RTNETLINK answers: File exists\n", 2, "tc failed: RTNETLINK answers: File exists", ""},
      {"", "  FILE EXISTS  ", 2, "tc failed: FILE EXISTS", ""},
      {"", "RTNETLINK answers: No such file or directory", 2,
       "tc failed: RTNETLINK answers: No such file or directory", ""},
      {"", "Cannot find device \"eth0.13\"", 1, "tc failed: Cannot find device \"eth0.13\"", ""},
      {"", "Error: Cannot delete qdisc with handle of zero.", 2,
       "tc failed: Error: Cannot delete qdisc with handle of zero.", ""},
      {"", "Error: Exclusivity flag on, cannot modify.", 2,
       "tc failed: Error: Exclusivity flag on, cannot modify.", ""},
      {"", "Error: Specified class not found.", 2, "tc failed: Error: Specified class not found.",
       "tc failed: Error: Specified class not found."},
      {" only stdout\n", "", 1, "tc failed: only stdout", "tc failed: only stdout"},
      {"", "", 1, "tc failed: ", "tc failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err + c.out);
    fake.answer("tc", c.out, c.rc, c.err);
    EXPECT_EQ(tc_error_of([] { tc::run_tc({"qdisc", "show"}); }), c.plain);
    std::string returned = "(threw)";
    const std::string error = tc_error_of([&] { returned = tc::run_tc({"qdisc", "show"}, true); });
    EXPECT_EQ(c.ignoring.empty() ? returned : error, c.ignoring);
  }
  fake.answer("tc", "qdisc noqueue 0: dev lo root refcnt 2\n");
  EXPECT_EQ(tc::run_tc({"qdisc", "show", "dev", "lo"}), "qdisc noqueue 0: dev lo root refcnt 2\n");
  EXPECT_EQ(fake.calls("tc").back(),
            (std::vector<std::string>{"tc", "qdisc", "show", "dev", "lo"}));
}

TEST_F(TcRunner, HangingAndMissingProgram) {
  const std::vector<internal::Block> blocks{{{{"qdisc", "del", "dev", "eth9", "root"}, true}},
                                            {{{"qdisc", "del", "dev", "eth8", "root"}, true}}};
  {
    FakeCommands fake;
    ScopedMount stand_in(fake_program(), tc::TC_BIN, nullptr, MS_BIND);
    std::string timed_out;
    UnhurriedCommands::past_limit(fake, "tc", tc::TC_TIMEOUT, [&] {
      timed_out = tc_error_of([] { tc::run_tc({"qdisc", "show"}); });
    });
    EXPECT_EQ(timed_out, "tc timed out");
  }
  ScopedMount hide_sbin("tmpfs", fs::path(tc::TC_BIN).parent_path(), "tmpfs", 0);
  EXPECT_EQ(tc_error_of([] { tc::run_tc({"qdisc", "show"}, true); }), "/usr/sbin/tc not found");
  for (const internal::Mode mode : {internal::Mode::single, internal::Mode::batch}) {
    EXPECT_EQ(internal::run_blocks(blocks, mode),
              (std::vector<internal::Outcome>{"/usr/sbin/tc not found", "/usr/sbin/tc not found"}));
  }
}

// Blocks whose steps pass, fail harmlessly, fail for good in the middle or at the end, print
// warnings on success and a long usage text on failure: both modes give every block the same
// outcome and leave the same classes, and the batch runs one process per stage.
TEST_F(TcRunner, BatchedStagesAgreeWithSingleCommands) {
  ScopedVeth lan("eth1");
  ScopedVeth wan("eth0");
  FakeCommands fake;
  TcStandIn tc_cmd(fake);
  const auto cls = [](const char* parent, const char* id, const char* rate) {
    return internal::Step{{"class", "add", "dev", "eth1", "parent", parent, "classid", id, "htb",
                           "rate", rate, "ceil", rate},
                          true};
  };
  const std::vector<internal::Block> blocks{
      {cls("1:1", "1:5", "8kbit"), cls("1:1", "1:6", "8kbit")},  // warnings only
      {cls("1:1", "1:7", "abc"), cls("1:1", "1:8", "8kbit")},    // usage text, 1:8 skipped
      {cls("1:1", "1:5", "8kbit")},                              // exists: ignored
      {{{"qdisc", "del", "dev", "eth0", "root"}, false}},        // the default root: fails
      {cls("1:1", "1:9", "8kbit"), cls("1:1", "1:a", "2kbit")},
      {{{"class", "add", "dev", "eth0.13", "parent", "1:1", "classid", "1:b", "htb", "rate",
         "8kbit"},
        true},
       cls("1:1", "1:c", "8kbit")},  // missing interface: ignored, the block goes on
  };
  tc_cmd.fail("classid 1:a ", "Error: scripted failure.");
  const auto run = [&](internal::Mode mode) {
    TcStandIn::real({"qdisc", "add", "dev", "eth1", "root", "handle", "1:", "htb"});
    TcStandIn::real({"class", "add", "dev", "eth1", "parent", "1:", "classid", "1:1", "htb", "rate",
                     "1000kbit"});
    const std::size_t before = tc_cmd.processes();
    auto outcomes = internal::run_blocks(blocks, mode);
    auto result =
        std::make_tuple(outcomes, TcStandIn::classes("eth1"), tc_cmd.processes() - before);
    TcStandIn::real({"qdisc", "del", "dev", "eth1", "root"});
    return result;
  };
  const auto [single, single_classes, single_processes] = run(internal::Mode::single);
  const auto [batch, batch_classes, batch_processes] = run(internal::Mode::batch);

  ASSERT_EQ(single.size(), blocks.size());
  EXPECT_EQ(single[0], std::nullopt);
  ASSERT_TRUE(single[1].has_value());
  EXPECT_EQ(single[1]->rfind("tc failed: Illegal \"rate\"\nUsage: ", 0), 0u) << *single[1];
  EXPECT_EQ(single[2], std::nullopt);
  EXPECT_EQ(single[3], "tc failed: Error: Cannot delete qdisc with handle of zero.");
  EXPECT_EQ(single[4], "tc failed: Error: scripted failure.");
  EXPECT_EQ(single[5], std::nullopt);
  EXPECT_EQ(batch, single);
  EXPECT_EQ(batch_classes, single_classes);
  EXPECT_EQ(single_classes,
            (std::vector<std::string>{
                "1:1 root rate 1Mbit ceil 1Mbit", "1:5 parent 1:1 rate 8Kbit ceil 8Kbit",
                "1:6 parent 1:1 rate 8Kbit ceil 8Kbit", "1:9 parent 1:1 rate 8Kbit ceil 8Kbit",
                "1:c parent 1:1 rate 8Kbit ceil 8Kbit"}));
  EXPECT_EQ(single_processes, 9u);
  EXPECT_EQ(batch_processes, 2u);
}

// A batch that ends without saying which lines failed (a crash, an exit of its own) leaves
// every unreported line failed, with what it printed last.
TEST_F(TcRunner, BatchEndingEarlyLeavesTheUnreportedLinesFailed) {
  FakeCommands fake;
  ScopedMount stand_in(fake_program(), tc::TC_BIN, nullptr, MS_BIND);
  fake.answer("tc", "", 255, "RTNETLINK answers: File exists\nCommand failed -:1\nout of memory\n");
  const std::vector<internal::Block> blocks{{{{"qdisc", "del", "dev", "eth1", "root"}, true}},
                                            {{{"qdisc", "del", "dev", "eth0", "root"}, true}},
                                            {{{"qdisc", "del", "dev", "eth0.11", "root"}, true}}};
  EXPECT_EQ(internal::run_blocks(blocks, internal::Mode::batch),
            (std::vector<internal::Outcome>{std::nullopt, "tc failed: out of memory",
                                            "tc failed: out of memory"}));
  EXPECT_EQ(fake.calls("tc"),
            (std::vector<std::vector<std::string>>{{"tc", "-force", "-batch", "-"}}));

  // A word tc would split or take as a comment is never written into a batch line.
  fake.answer("tc", "", 0);
  EXPECT_EQ(internal::run_blocks({{{{"qdisc", "del", "dev", "eth 1", "root"}, true}}},
                                 internal::Mode::batch),
            (std::vector<internal::Outcome>{"tc failed: argument cannot be batched: 'eth 1'"}));
  EXPECT_EQ(fake.calls("tc").size(), 1u);
}

// A guard's hooks go when it ends, also when the test throws past it, and an inner guard's give
// way to the outer one's again: no hook is left behind pointing at a test's dead locals.
TEST(Seams, AGuardPutsBackWhatItReplaced) {
  std::vector<std::string> heard;
  const auto hearing = [&](const char* who) {
    return internal::Seams{.before_listing_filters = [&heard, who](const std::string& iface) {
      heard.push_back(std::string(who) + " " + iface);
    }};
  };
  try {
    const internal::ScopedSeams outer(hearing("outer"));
    {
      const internal::ScopedSeams inner(hearing("inner"));
      internal::seams().before_listing_filters("eth1");
    }
    internal::seams().before_listing_filters("eth0");
    throw std::runtime_error("the test failed midway");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(internal::seams().before_listing_filters);
  EXPECT_EQ(heard, (std::vector<std::string>{"inner eth1", "outer eth0"}));
}
