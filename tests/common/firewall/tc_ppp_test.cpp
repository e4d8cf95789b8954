// Caps of a PPPoE session on a veth named ppp3 (this kernel has no PPP, but the name is all
// the code looks at): the egress tree is real, the ingress policer (an action this kernel
// lacks) is answered by the tc stand-in and checked in its record.
#include <gtest/gtest.h>

#include <memory>

#include "common/base/log.hpp"
#include "common/firewall/tc.hpp"
#include "support.hpp"

namespace tc = taluvex::tc;
using taluvex::testing::FakeCommands;
using taluvex::testing::LogCapture;
using taluvex::testing::ScopedVeth;
using taluvex::testing::TcStandIn;
using Lines = std::vector<std::string>;

namespace {

// The argv expected for the ingress policer. Just the interface, rate and burst vary; the match on
// everything (u32 0 0), the mtu and the drop action are fixed, and the tests compare the list word
// for word, so reordering the words of the real command breaks them too.
Lines police(const std::string& iface, const std::string& rate, const std::string& burst) {
  return {"filter", "add", "dev",   iface,  "parent", "ffff:",  "protocol", "ip",   "prio",
          "1",      "u32", "match", "u32",  "0",      "0",      "police",   "rate", rate,
          "burst",  burst, "mtu",   "1500", "drop",   "flowid", ":1"};
}

class TcPpp : public ::testing::Test {
 protected:
  void SetUp() override { stand_in_ = std::make_unique<TcStandIn>(fake_); }
  // ShapesBothDirections lowers this logger to debug. The logger is looked up by name and outlives
  // the fixture, so the level has to be put back or later tests would capture debug lines they do
  // not expect.
  void TearDown() override { taluvex::log::get("taluvex-tc")->set_level(spdlog::level::info); }

  // The record grows for the whole test, so a loop notes its size before a call and takes the tail
  // after it. The index must not exceed the present size.
  std::vector<Lines> commands_since(std::size_t before) const {
    const std::vector<Lines> all = stand_in_->commands();
    return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
  }

  ScopedVeth ppp3_{"ppp3"};
  FakeCommands fake_;
  std::unique_ptr<TcStandIn> stand_in_;
};

}  // namespace

TEST_F(TcPpp, ShapesBothDirections) {
  LogCapture logs;
  tc::shape_ppp_iface("ppp3", 10000, 2000);
  // The old root goes first, as a second root cannot be added beside it. On a fresh veth that
  // deletion has nothing of ours to remove, and the single log line checked below shows that this
  // is not reported.
  EXPECT_EQ(stand_in_->commands(),
            (std::vector<Lines>{
                {"qdisc", "del", "dev", "ppp3", "root"},
                {"qdisc", "add", "dev", "ppp3", "root", "handle", "1:", "htb", "default", "10"},
                {"class", "add", "dev", "ppp3", "parent", "1:", "classid", "1:10", "htb", "rate",
                 "10000kbit", "ceil", "10000kbit"},
                {"qdisc", "add", "dev", "ppp3", "handle", "ffff:", "ingress"},
                police("ppp3", "2000kbit", "12kb")}));
  EXPECT_EQ(logs.lines(), Lines{"shaped ppp ppp3: down=10000 up=2000 kbps"});
  // The qdisc's default 10 names this same class 1:10, so traffic that no filter sorts still falls
  // under the cap.
  EXPECT_EQ(TcStandIn::classes("ppp3"), Lines{"1:10 root rate 10Mbit ceil 10Mbit"});
  const std::string qdiscs = TcStandIn::real({"qdisc", "show", "dev", "ppp3"});
  EXPECT_NE(qdiscs.find("qdisc htb 1: root"), std::string::npos) << qdiscs;
  EXPECT_NE(qdiscs.find("qdisc ingress ffff:"), std::string::npos) << qdiscs;

  // Again: the egress root is rebuilt with the new cap; the ingress qdisc is already there,
  // which is no failure.
  logs.clear();
  tc::shape_ppp_iface("ppp3", 4000, 2000);
  EXPECT_EQ(logs.lines(), Lines{"shaped ppp ppp3: down=4000 up=2000 kbps"});
  EXPECT_EQ(TcStandIn::classes("ppp3"), Lines{"1:10 root rate 4Mbit ceil 4Mbit"});

  // A failed deletion is logged at debug level, so without this the count of zero below would pass
  // whether or not the deletions worked.
  taluvex::log::get("taluvex-tc")->set_level(spdlog::level::debug);
  logs.clear();
  tc::unshape_ppp_iface("ppp3");
  // Once the root is deleted the kernel may show its own default qdisc there, so the check is that
  // htb is gone, not that the output is empty. An ingress qdisc has no such default, hence the
  // empty text below.
  EXPECT_EQ(TcStandIn::real({"qdisc", "show", "dev", "ppp3", "root"}).find("htb"),
            std::string::npos);
  EXPECT_EQ(TcStandIn::real({"qdisc", "show", "dev", "ppp3", "ingress"}), "");
  EXPECT_EQ(stand_in_->commands().back(), (Lines{"qdisc", "del", "dev", "ppp3", "ingress"}));
  EXPECT_EQ(logs.count("unshape_ppp_iface"), 0u);

  // Nothing left: the root deletion counts as done, the ingress one is a debug line.
  logs.clear();
  tc::unshape_ppp_iface("ppp3");
  EXPECT_EQ(logs.levels(), (Lines{"DEBUG", "DEBUG", "DEBUG"}));
  EXPECT_EQ(logs.lines().back().rfind("unshape_ppp_iface ppp3 (ingress): tc failed: Error: ", 0),
            0u)
      << logs.lines().back();
}

TEST_F(TcPpp, BurstIsFiftyMillisecondsOfTheUploadRate) {
  // Fifty milliseconds of N kbit/s is N/160 kilobytes, rounded down, with a floor of 8: 1000 gives
  // 6.25 and so 8kb, 1439 gives 8.99 and stays at 8kb, 1440 gives exactly 9kb, 10000 gives 62.5
  // and so 62kb.
  const std::pair<std::int64_t, const char*> cases[] = {
      {1000, "8kb"},  {1439, "8kb"},   {1440, "9kb"},    {2000, "12kb"},
      {5000, "31kb"}, {10000, "62kb"}, {100000, "625kb"}};
  for (const auto& [up, burst] : cases) {
    const std::size_t before = stand_in_->commands().size();
    tc::shape_ppp_iface("ppp3", std::nullopt, up);
    EXPECT_EQ(commands_since(before).back(), police("ppp3", std::to_string(up) + "kbit", burst))
        << up;
  }
}

TEST_F(TcPpp, DirectionsWithoutAPositiveRateAreLeftAlone) {
  // An upload cap takes two commands (ingress qdisc, policer) and a download cap three (delete
  // root, add root, add class). Zero and no value are both logged as unlimited; a negative rate
  // also runs nothing but is logged as the number given.
  const struct Case {
    std::optional<std::int64_t> down, up;
    std::size_t commands;
    const char* line;
  } cases[] = {
      {0, 0, 0, "shaped ppp ppp3: down=unlimited up=unlimited kbps"},
      {std::nullopt, std::nullopt, 0, "shaped ppp ppp3: down=unlimited up=unlimited kbps"},
      {std::nullopt, 5000, 2, "shaped ppp ppp3: down=unlimited up=5000 kbps"},
      {-5, 0, 0, "shaped ppp ppp3: down=-5 up=unlimited kbps"},
      {3000, -1, 3, "shaped ppp ppp3: down=3000 up=-1 kbps"},
  };
  for (const Case& c : cases) {
    const std::size_t before = stand_in_->commands().size();
    LogCapture logs;
    tc::shape_ppp_iface("ppp3", c.down, c.up);
    EXPECT_EQ(commands_since(before).size(), c.commands) << c.line;
    EXPECT_EQ(logs.lines(), Lines{c.line});
  }
}

TEST_F(TcPpp, RefusesEveryNameButPppds) {
  // eth1 really exists here, so its refusal comes from the name and not from a missing interface.
  ScopedVeth lan("eth1");
  LogCapture logs;
  for (const char* name : {"eth0", "eth0.100", "", "pppoe0", "ppp", "ppp-x", "ppp3 ", "PPP3"}) {
    tc::shape_ppp_iface(name, 1000, 1000);
  }
  tc::unshape_ppp_iface("eth1");
  tc::unshape_ppp_iface("");
  EXPECT_EQ(stand_in_->commands(), std::vector<Lines>{});
  // Ten calls give nine lines: shaping an empty name is reported, while unshaping an empty name
  // returns without a word.
  EXPECT_EQ(logs.lines(), (Lines{"shape_ppp_iface: refusing non-ppp iface 'eth0'",
                                 "shape_ppp_iface: refusing non-ppp iface 'eth0.100'",
                                 "shape_ppp_iface: refusing non-ppp iface ''",
                                 "shape_ppp_iface: refusing non-ppp iface 'pppoe0'",
                                 "shape_ppp_iface: refusing non-ppp iface 'ppp'",
                                 "shape_ppp_iface: refusing non-ppp iface 'ppp-x'",
                                 "shape_ppp_iface: refusing non-ppp iface 'ppp3 '",
                                 "shape_ppp_iface: refusing non-ppp iface 'PPP3'",
                                 "unshape_ppp_iface: refusing non-ppp iface 'eth1'"}));
  EXPECT_EQ(logs.levels(), Lines(9, "WARNING"));
}

TEST_F(TcPpp, AFailedRootSkipsItsClassNotTheUpload) {
  stand_in_->fail("qdisc add dev ppp3 root", "Error: scripted failure.");
  stand_in_->fail("police rate 3000kbit", "Error: police scripted failure.");
  LogCapture logs;
  tc::shape_ppp_iface("ppp3", 10000, 3000);
  const std::vector<Lines> commands = stand_in_->commands();
  // Four commands: delete root, the failed root add, ingress qdisc, policer. The class would have
  // been third, so finding the ingress qdisc there shows it was skipped.
  ASSERT_EQ(commands.size(), 4u);
  EXPECT_EQ(commands[2], (Lines{"qdisc", "add", "dev", "ppp3", "handle", "ffff:", "ingress"}));
  EXPECT_EQ(logs.lines(),
            (Lines{"ppp download shaping on ppp3 failed: tc failed: Error: scripted failure.",
                   "ppp upload policing on ppp3 failed: tc failed: Error: police scripted failure.",
                   "shaped ppp ppp3: down=10000 up=3000 kbps"}));
  EXPECT_EQ(logs.levels(), (Lines{"WARNING", "WARNING", "INFO"}));
}
