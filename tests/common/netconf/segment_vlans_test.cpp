// Segment VLAN profiles against the fake NetworkManager and a real registry; the rebuild with
// the real ruleset loaded into the sandbox's nftables and systemctl faked.
#include "common/netconf/segment_vlans.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/base/command.hpp"
#include "common/base/log.hpp"
#include "common/base/text.hpp"
#include "common/firewall/nft.hpp"
#include "common/lan/dnsmasq_render.hpp"
#include "fake_nm.hpp"
#include "support.hpp"

namespace rv = taluvex::remote_vendos;
namespace nm = taluvex::nm;
namespace fs = std::filesystem;
using taluvex::testing::fakebin;
using taluvex::testing::FakeCommands;
using taluvex::testing::FakeNetworkManager;
using taluvex::testing::LogCapture;
using taluvex::testing::ScopedMount;
using Calls = std::vector<std::vector<std::string>>;

namespace {

// Drives the segment VLAN functions and checks three things side by side: the returned nm::Result,
// the exact nmcli commands in order, and the rows left in the registry. The helpers build expected
// commands, turn a thrown SubVendoError into its reason, and read the live ruleset. The fixture
// gives each test a fresh database, prepared by rv::init, and a fake nmcli that can be told to
// fail chosen commands. The tests run from creating, resetting and removing profiles to reconcile,
// rebuild_all and a system without nmcli.
std::string reason_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const rv::SubVendoError& e) {
    return e.reason();
  }
  // Matches none of the expected reasons, so a call that wrongly succeeds fails the comparison.
  return "(no error)";
}

std::vector<std::string> create_args(int vlan) {
  const std::string v = std::to_string(vlan);
  return taluvex::text::split("connection add type vlan con-name taluvex-vlan-" + v +
                                  " dev eth0 id " + v + " ipv4.method manual ipv4.addresses 10.0." +
                                  v + ".1/24 ipv4.never-default yes connection.autoconnect yes",
                              ' ');
}
// Calls recorded by nm_ start at "connection", without the program name, whereas fake_.calls()
// includes it.
std::vector<std::string> step(const char* verb, int vlan) {
  return {"connection", verb, "taluvex-vlan-" + std::to_string(vlan)};
}

std::string live_ruleset() {
  return taluvex::command::run({taluvex::nft::NFT_BIN, "list", "ruleset"}).out;
}

class SegmentVlans : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(taluvex::log::setup());
    taluvex::testing::fresh_db();
    rv::init();
  }
  static std::vector<std::int64_t> stored() {
    std::vector<std::int64_t> vlans;
    for (const rv::Segment& row : rv::list_all()) vlans.push_back(row.vlan);
    return vlans;
  }
  FakeCommands fake_;
  // Built from fake_, so it must stay declared after it.
  FakeNetworkManager nm_{fake_};
};

}  // namespace

TEST_F(SegmentVlans, CreateStoresTheRowThenCreatesAndBringsUpTheProfile) {
  LogCapture logs;
  EXPECT_EQ(rv::create_sub(std::int64_t{11}), (nm::Result{true, ""}));
  // The failed "show" tells that no profile exists, which leads to "add" and not "modify".
  EXPECT_EQ(nm_.calls(), Calls({step("show", 11), create_args(11), step("up", 11)}));
  EXPECT_TRUE(logs.contains("sub-vendo VLAN 11 up on eth0.11 (10.0.11.1)"));
  EXPECT_EQ(stored(), std::vector<std::int64_t>{11});
  EXPECT_TRUE(nm_.has_profile("taluvex-vlan-11"));
}

TEST_F(SegmentVlans, RefusedVlansStoreNothingAndRunNothing) {
  // Writes the row alone, without nmcli, so the check for no calls at the end still holds.
  rv::insert_row(11);
  // VLAN 11 passes the range check and is refused only as taken, while 10, one below it, is
  // already out of range.
  const struct {
    rv::RawValue vlan;
    const char* reason;
  } cases[] = {
      {std::int64_t{11}, "vlan_taken"},
      {std::int64_t{10}, "vlan_out_of_range"},
      {std::int64_t{255}, "vlan_out_of_range"},
      {std::string("eleven"), "vlan_not_int"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reason_of([&] { rv::create_sub(c.vlan); }), c.reason);
  }
  EXPECT_EQ(reason_of([] { rv::delete_sub(std::int64_t{300}); }), "vlan_out_of_range");
  EXPECT_EQ(stored(), std::vector<std::int64_t>{11});
  EXPECT_TRUE(nm_.calls().empty());
}

TEST_F(SegmentVlans, AFailedCreateKeepsTheRowAndReconcileRetriesIt) {
  nm_.rule("fail", "connection add *", "Error: parent device eth0 not found");
  // The text "12" is accepted as a number, unlike "eleven" above. The result is a failure, yet the
  // row stays stored.
  EXPECT_EQ(rv::create_sub(std::string("12")),
            (nm::Result{false, "Error: parent device eth0 not found"}));
  // After a failed "add" there is no attempt to bring the profile up.
  EXPECT_EQ(nm_.calls(), Calls({step("show", 12), create_args(12)}));
  EXPECT_EQ(stored(), std::vector<std::int64_t>{12});

  // Lifts the failure rule and empties the call list, so the calls below are reconcile's alone.
  nm_.reset();
  LogCapture logs;
  rv::reconcile();
  EXPECT_EQ(nm_.calls(), Calls({step("show", 12), create_args(12), step("up", 12)}));
  EXPECT_TRUE(logs.contains("sub-vendo VLAN 12 up on eth0.12 (10.0.12.1)"));
}

TEST_F(SegmentVlans, AnExistingProfileIsResetNeverCreated) {
  nm_.add_profile("taluvex-vlan-11");
  EXPECT_EQ(rv::apply_vlan(11), (nm::Result{true, ""}));
  // The empty ipv4.gateway clears a gateway the profile may carry, which the "add" command has no
  // need to do.
  EXPECT_EQ(nm_.calls(), Calls({step("show", 11),
                                {"connection", "modify", "taluvex-vlan-11", "ipv4.method", "manual",
                                 "ipv4.addresses", "10.0.11.1/24", "ipv4.gateway", "",
                                 "ipv4.never-default", "yes", "connection.autoconnect", "yes"},
                                step("up", 11)}));

  // The modify still succeeds here; the error of the later "up" alone makes the result a failure.
  nm_.rule("fail", "connection up *", "Error: device busy");
  EXPECT_EQ(rv::apply_vlan(11), (nm::Result{false, "Error: device busy"}));
}

TEST_F(SegmentVlans, RemovalTakesTheInterfaceDownAndDeletesTheProfile) {
  EXPECT_EQ(rv::remove_vlan_profile(11), (nm::Result{true, ""}));
  EXPECT_EQ(nm_.calls(), Calls({step("show", 11)})) << "only the existence check";

  // Not active: the take-down fails, the profile goes all the same.
  nm_.add_profile("taluvex-vlan-11");
  nm_.rule("fail", "connection down *", "Error: not an active connection");
  // Drops the recorded calls but keeps the profile and the failure rule, both needed by the
  // removal below.
  nm_.forget_calls();
  LogCapture logs;
  EXPECT_EQ(rv::remove_vlan_profile(11), (nm::Result{true, ""}));
  EXPECT_EQ(nm_.calls(), Calls({step("show", 11), step("down", 11), step("delete", 11)}));
  EXPECT_TRUE(logs.contains("removed sub-vendo VLAN 11 profile taluvex-vlan-11"));
  EXPECT_FALSE(nm_.has_profile("taluvex-vlan-11"));

  // A failing delete still removes the row.
  rv::insert_row(12);
  nm_.add_profile("taluvex-vlan-12");
  nm_.rule("fail", "connection delete *", "Error: permission denied");
  EXPECT_EQ(rv::delete_sub(std::int64_t{12}), (nm::Result{false, "Error: permission denied"}));
  EXPECT_TRUE(stored().empty());
  // VLAN 13 has neither row nor profile. The existence check ends the removal early, so the delete
  // rule still in force is not reached.
  EXPECT_EQ(rv::delete_sub(std::int64_t{13}), (nm::Result{true, ""}));
}

TEST_F(SegmentVlans, ReconcileGoesOnPastAFailingSegment) {
  // With an empty registry there is nothing to apply, so nmcli is not called at all.
  rv::reconcile();
  EXPECT_TRUE(nm_.calls().empty());

  for (const int vlan : {11, 12, 13}) rv::insert_row(vlan);
  // create_sub refuses 300 as out of range, so the row goes in by SQL to give reconcile a segment
  // it cannot apply.
  taluvex::testing::exec_sql(
      "INSERT INTO remote_vendos(vlan, subnet, created_at) VALUES (300, 'x', 1)");
  nm_.rule("fail", "connection up taluvex-vlan-12", "Error: no carrier");
  LogCapture logs;
  rv::reconcile();
  Calls ups;
  for (const auto& call : nm_.calls()) {
    if (call[1] == "up") ups.push_back(call);
  }
  // VLAN 13 is still brought up after 12 fails, and VLAN 300 fails before any "up" is run.
  EXPECT_EQ(ups, Calls({step("up", 11), step("up", 12), step("up", 13)}));
  EXPECT_EQ(logs.count("remote_vendos.reconcile: "), 2u);
  EXPECT_TRUE(logs.contains("remote_vendos.reconcile: VLAN 12 apply failed: Error: no carrier"));
  EXPECT_TRUE(logs.contains("remote_vendos.reconcile: VLAN 300 failed: "));
  // One fault, one warning: a failing command is told by reconcile's line alone. The lines at
  // WARNING, each up to its cause.
  const auto warnings = [&logs] {
    std::vector<std::string> out;
    const std::vector<std::string> lines = logs.lines();
    const std::vector<std::string> levels = logs.levels();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // The prefix "remote_vendos.reconcile: " is 25 characters long and "VLAN 12" ends at index
      // 31. Searching from 32 therefore skips the prefix's own colon and cuts at the one before
      // the cause.
      if (levels[i] == "WARNING") out.push_back(lines[i].substr(0, lines[i].find(": ", 32)));
    }
    return out;
  };
  EXPECT_EQ(warnings(), (std::vector<std::string>{"remote_vendos.reconcile: VLAN 12 apply failed",
                                                  "remote_vendos.reconcile: VLAN 300 failed"}));
  // A VLAN the caller has just told is down is no news when it still fails; another VLAN's
  // failure is.
  nm_.rule("fail", "connection up taluvex-vlan-13", "Error: no parent");
  logs.clear();
  // VLAN 12 is still tried and logged, but its line is no longer at WARNING level.
  rv::reconcile(12);
  EXPECT_TRUE(logs.contains("remote_vendos.reconcile: VLAN 12 still not up: Error: no carrier"));
  EXPECT_EQ(warnings(), (std::vector<std::string>{"remote_vendos.reconcile: VLAN 13 apply failed",
                                                  "remote_vendos.reconcile: VLAN 300 failed"}));
}

TEST_F(SegmentVlans, RebuildReportsDnsmasqBeforeTheRuleset) {
  // eth1 is the default LAN interface, and the sandbox may not have it.
  if (!fs::exists("/sys/class/net/eth1")) {
    ASSERT_TRUE(taluvex::command::run({"ip", "link", "add", "eth1", "type", "veth"}).ok());
  }
  rv::insert_row(11);
  const std::string refuse_check = "echo 'Error: refused' >&2; exit 1";
  // When both steps fail, the result names dnsmasq alone while the log carries a warning for each.
  const struct Case {
    std::string systemctl;  // script of the fake systemctl
    bool nft_refuses;
    nm::Result result;
    std::vector<std::string> warnings;
  } cases[] = {
      {"exit 0", false, {true, ""}, {}},
      {"exit 0",
       true,
       {false, "nft: nft reload failed: Error: refused"},
       {"rebuild_all: nft rewrite failed: nft reload failed: Error: refused"}},
      {"echo 'unit failed' >&2; exit 1",
       false,
       {false, "dnsmasq: dnsmasq restart failed: unit failed"},
       {"rebuild_all: dnsmasq rewrite failed: dnsmasq restart failed: unit failed"}},
      {"echo 'unit failed' >&2; exit 1",
       true,
       {false, "dnsmasq: dnsmasq restart failed: unit failed"},
       {"rebuild_all: dnsmasq rewrite failed: ", "rebuild_all: nft rewrite failed: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.systemctl + (c.nft_refuses ? ", nft refuses" : ""));
    // Without the flush and the removal of the managed file, what an earlier case left behind
    // could satisfy the checks below.
    taluvex::command::run({taluvex::nft::NFT_BIN, "flush", "ruleset"});
    fs::remove(taluvex::dnsmasq_render::MANAGED_PATH);
    fake_.script("systemctl", c.systemctl);
    fake_.script("nft", refuse_check);
    nm_.forget_calls();
    LogCapture logs;
    nm::Result result;
    if (c.nft_refuses) {
      // Binds the fake executable over the real nft only for this block. The mount must be gone
      // before live_ruleset() asks the real nft below.
      ScopedMount stand_in((fakebin() / "_fake").string(), taluvex::nft::NFT_BIN, nullptr, MS_BIND);
      result = rv::rebuild_all();
    } else {
      result = rv::rebuild_all();
    }
    EXPECT_EQ(result, c.result);
    for (const std::string& warning : c.warnings) EXPECT_TRUE(logs.contains(warning)) << warning;
    // Rules out warnings beyond the expected ones, which the contains checks alone would let
    // through.
    EXPECT_EQ(logs.count("rebuild_all: "), c.warnings.size());
    EXPECT_EQ(nm_.calls().back(), step("up", 11)) << "the profiles first";
    EXPECT_TRUE(fs::exists(taluvex::dnsmasq_render::MANAGED_PATH)) << "both are always tried";
    // The segment's forward rule must be loaded exactly when nft accepted the ruleset; a refused
    // one leaves the flushed tables without it.
    EXPECT_EQ(live_ruleset().find(R"(iifname "eth0.11" oifname { "eth0", "wanppp" })") !=
                  std::string::npos,
              !c.nft_refuses);
  }
  EXPECT_EQ(fake_.calls("systemctl").back(),
            (std::vector<std::string>{"systemctl", "restart", "dnsmasq"}));
}

TEST_F(SegmentVlans, WithoutNmcliRowsStillFollowTheOperator) {
  // An empty tmpfs over the fake's directory makes nmcli disappear for the rest of the test.
  ScopedMount hide(std::string("tmpfs"), fakebin(), "tmpfs", 0);
  LogCapture logs;
  EXPECT_EQ(rv::create_sub(std::int64_t{11}), (nm::Result{false, "nmcli not found"}));
  EXPECT_EQ(stored(), std::vector<std::int64_t>{11});
  // Without nmcli a removal still counts as a success, whereas the create above reports a failure;
  // the row follows the request in both.
  EXPECT_EQ(rv::delete_sub(std::int64_t{11}), (nm::Result{true, ""}));
  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(logs.contains("nmcli not found at "));
}
