// The pass loop's gates, in process with a pinned clock and recording passes: what the first
// pass runs, when each interval step first comes, a start soon after the last billing, a wall
// clock set back or forward, and steps that fail; then when the next pass comes after a pass's
// refresh, and which devices the loop holds online.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/base/clock.hpp"
#include "session/carry.hpp"
#include "session/daemon.hpp"
#include "support.hpp"

namespace wall = taluvex::clock;
using taluvex::session::GrantCharge;
using taluvex::session::Passes;
using taluvex::session::PassKind;
using taluvex::session::PassReading;
using taluvex::session::PassLoop;
using taluvex::session::RefreshMark;
using taluvex::session::Timing;
using taluvex::testing::LogCapture;

namespace {

constexpr std::int64_t START = 1'800'000'000;
const Timing TIMING{60, 3600, 30, 10, 20};

class Gates : public ::testing::Test {
 protected:
  void SetUp() override { wall::pin(START + 0.4); }
  void TearDown() override {
    wall::unpin();
    wall::unpin_monotonic();
  }

  // The steps one pass ran, in order: "restart", "overdue <macs>", "revert", "tick bill" or "tick",
  // "grants", "sample <now>", "rollup <now>", "bypass", "gc", "probe".
  std::vector<std::string> pass(PassLoop& loop) {
    ran.clear();
    loop.run_pass();
    return ran;
  }

  Passes recording() {
    Passes p;
    p.check_lan_revert = [this] { ran.push_back("revert"); };
    p.refresh_overdue = [this](const std::set<std::string>& macs, RefreshMark&) {
      std::string step = "overdue";
      for (const std::string& mac : macs) step += " " + mac;
      ran.push_back(step);
    };
    p.refresh_after_restart = [this](RefreshMark&) { ran.push_back("restart"); };
    p.tick = [this](PassKind kind, RefreshMark& mark, PassReading&) {
      ran.push_back(kind == PassKind::billing ? "tick bill" : "tick");
      if (voucher_refresh) mark.note(*voucher_refresh, {"v1"});
      mark.note_failed(failing);
      if (fail_tick) throw std::runtime_error("database is locked");
    };
    p.tick_grants = [this](GrantCharge charge, RefreshMark& mark, PassReading&) {
      ran.push_back("grants");
      charges.push_back(charge);
      if (grant_refresh) mark.note(*grant_refresh, {"g1"});
    };
    p.sample_traffic = [this](std::int64_t now) { ran.push_back("sample " + rel(now)); };
    p.rollup = [this](std::int64_t now) { ran.push_back("rollup " + rel(now)); };
    p.reconcile_bypass = [this] {
      ran.push_back("bypass");
      if (fail_bypass) throw std::runtime_error("segments unreadable");
    };
    p.abuse_cleanup = [this] { ran.push_back("gc"); };
    p.probe_clients = [this] { ran.push_back("probe"); };
    return p;
  }

  static std::string rel(std::int64_t now) { return "+" + std::to_string(now - START); }

  std::vector<std::string> ran;
  std::vector<GrantCharge> charges;  // of every grant step so far
  bool fail_tick = false;
  bool fail_bypass = false;
  std::optional<std::int64_t> voucher_refresh;  // when the passes note their refresh
  std::optional<std::int64_t> grant_refresh;
  std::map<std::string, std::string> failing;  // the renewals the voucher step fails
};

using Steps = std::vector<std::string>;
const Steps PLAIN{"revert", "tick", "grants", "probe"};

}  // namespace

TEST_F(Gates, FirstPassBillsAndSamplesThenEachStepAtItsInterval) {
  PassLoop loop(TIMING, recording(), START);
  EXPECT_EQ(pass(loop), (Steps{"revert", "tick bill", "grants", "sample +0", "probe"}));
  std::vector<std::pair<std::int64_t, Steps>> seen;
  for (std::int64_t t = 10; t <= 21600; t += 10) {
    wall::pin(START + t);
    Steps steps = pass(loop);
    if (steps != PLAIN) seen.emplace_back(t, std::move(steps));
    if (seen.size() == 7) break;
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::int64_t, Steps>>{
                      {60, {"revert", "tick bill", "grants", "sample +60", "bypass", "probe"}},
                      {120, {"revert", "tick bill", "grants", "sample +120", "bypass", "probe"}},
                      {180, {"revert", "tick bill", "grants", "sample +180", "bypass", "probe"}},
                      {240, {"revert", "tick bill", "grants", "sample +240", "bypass", "probe"}},
                      {300,
                       {"revert", "tick bill", "grants", "sample +300", "rollup +300", "bypass",
                        "probe"}},
                      {360, {"revert", "tick bill", "grants", "sample +360", "bypass", "probe"}},
                      {420, {"revert", "tick bill", "grants", "sample +420", "bypass", "probe"}}}));
  wall::pin(START + 21600);
  EXPECT_EQ(pass(loop), (Steps{"revert", "tick bill", "grants", "sample +21600", "rollup +21600",
                               "bypass", "gc", "probe"}));
}

// A pass that starts late does not shift the gates: they count from when the step last
// became due, and a missed interval is never made up.
TEST_F(Gates, ClockSetBackThenForward) {
  PassLoop loop(TIMING, recording(), START);
  pass(loop);
  wall::pin(START - 3600);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(pass(loop), PLAIN);
    wall::advance(70);
  }
  wall::pin(START + 3600);
  EXPECT_EQ(pass(loop), (Steps{"revert", "tick bill", "grants", "sample +3600", "rollup +3600",
                               "bypass", "probe"}));
  wall::advance(10);
  EXPECT_EQ(pass(loop), PLAIN);
}

TEST_F(Gates, FailingStepsAreRetriedAtTheirInterval) {
  PassLoop loop(TIMING, recording(), START);
  fail_tick = true;
  fail_bypass = true;
  LogCapture logs;
  pass(loop);
  EXPECT_EQ(loop.gates().last_bill_at, START) << "the failed minute is charged to nobody";
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{"tick failure (continuing): database is locked"}));
  EXPECT_EQ(logs.levels(), (std::vector<std::string>{"ERROR"}));
  wall::advance(10);
  EXPECT_EQ(pass(loop), PLAIN);

  wall::pin(START + 60);
  EXPECT_EQ(pass(loop), (Steps{"revert", "tick bill", "grants", "sample +60", "bypass", "probe"}));
  EXPECT_TRUE(logs.contains("vendo_bypass reconcile failure (continuing): segments unreadable"));
  for (std::int64_t t = 70; t < 120; t += 10) {
    wall::pin(START + t);
    EXPECT_EQ(pass(loop), PLAIN) << t;
  }
  wall::pin(START + 120);
  EXPECT_EQ(pass(loop), (Steps{"revert", "tick bill", "grants", "sample +120", "bypass", "probe"}));
}

// The next pass is due a presence interval after the pass's first refresh, whatever the pass
// did after it: a teardown that runs past the interval leaves no wait at all, instead of a
// whole interval more for elements that were renewed before the teardown. A pass that starts
// that late renews the devices the last pass renewed before anything else: should the last
// pass have outlasted their elements, their lapse is no disconnect.
TEST_F(Gates, TheNextPassComesAnIntervalAfterThePasssFirstRefresh) {
  PassLoop loop(TIMING, recording(), START);
  EXPECT_EQ(loop.run_pass(), std::nullopt) << "no present devices, nothing refreshed";
  const std::int64_t now = taluvex::clock::monotonic_ns();
  grant_refresh = now;
  EXPECT_EQ(loop.run_pass(), grant_refresh);
  voucher_refresh = now + 1;
  ran.clear();
  EXPECT_EQ(loop.run_pass(), voucher_refresh) << "the first refresh of the pass counts";
  EXPECT_EQ(ran.front(), "revert") << "a pass that starts in time renews nothing first";

  // Refreshes noted an interval and more ago.
  voucher_refresh = now - 11'000'000'000;
  grant_refresh = now - 10'000'000'000;
  fail_tick = true;
  EXPECT_EQ(loop.run_pass(), voucher_refresh) << "a step that failed after its refresh";
  EXPECT_EQ(pass(loop), (Steps{"overdue g1 v1", "revert", "tick", "grants", "probe"}));

  using std::chrono::milliseconds;
  using taluvex::session::wait_before_next;
  constexpr std::int64_t SECOND = 1'000'000'000;
  const struct {
    std::optional<std::int64_t> refreshed_at;
    std::int64_t now;
    milliseconds wait;
  } waits[] = {
      {5 * SECOND, 5 * SECOND, milliseconds(10'000)},
      {5 * SECOND, 8 * SECOND + SECOND / 2, milliseconds(6'500)},
      {5 * SECOND, 15 * SECOND, milliseconds(0)},
      {5 * SECOND, 40 * SECOND, milliseconds(0)},
      {std::nullopt, 40 * SECOND, milliseconds(10'000)},
  };
  for (const auto& w : waits) {
    EXPECT_EQ(wait_before_next(w.refreshed_at, w.now, TIMING.presence_interval_s), w.wait) << w.now;
  }
}

// A restart within a billing interval of the last billing charges no minute twice and skips
// none: the first billing comes a billing interval after the last one. A stamp older than that,
// none, or one after the start (a wall clock set back) leave no gap longer than an interval.
TEST_F(Gates, AStartBillsAnIntervalAfterTheLastBilling) {
  const struct {
    std::optional<std::int64_t> last_billed;
    std::int64_t first_billing;  // seconds after the start
  } cases[] = {{std::nullopt, 0}, {START - 24, 36}, {START - 59, 1}, {START - 60, 0},
               {START - 3600, 0}, {START, 60},      {START + 30, 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last_billed ? rel(*c.last_billed) : "never billed");
    wall::pin(START + 0.4);
    PassLoop loop(TIMING, recording(), START, std::nullopt, c.last_billed);
    std::optional<std::int64_t> billed_at;
    for (std::int64_t t = 0; t <= 60 && !billed_at; ++t) {
      wall::pin(START + t + 0.4);
      const Steps steps = pass(loop);
      if (std::find(steps.begin(), steps.end(), "tick bill") != steps.end()) billed_at = t;
    }
    EXPECT_EQ(billed_at, c.first_billing);
  }
}

// The passes of one run come a presence interval apart, each charging the grants that
// interval; the first pass of a run cannot know when the last run charged them, and charges
// the time since, the interval at most.
TEST_F(Gates, OnlyTheFirstPassOfARunChargesTheGrantsTheTimeSinceTheirLastBilling) {
  PassLoop loop(TIMING, recording(), START);
  for (int i = 0; i < 3; ++i) {
    wall::pin(START + 10 * i);
    loop.run_pass();
  }
  EXPECT_EQ(charges, (std::vector<GrantCharge>{GrantCharge::since_last, GrantCharge::interval,
                                               GrantCharge::interval}));
}

// The devices held online, for the stop's hold and the next start: those the last pass renewed
// and those whose renewals fail, until they have failed for the grace on the monotonic clock.
// A run that finds a carry renews every active device first, once; before its first pass it
// holds what was carried.
TEST_F(Gates, TheDevicesHeldOnlineAndWhatARestartRenewsFirst) {
  using taluvex::session::RENEWAL_FAILURE_GRACE_S;
  constexpr std::int64_t SECOND = 1'000'000'000;
  const std::int64_t t0 = taluvex::clock::monotonic_ns();
  wall::pin_monotonic(t0);
  PassLoop loop(TIMING, recording(), START, taluvex::session::Carry{{"m1"}, {{"m1", t0}}});
  EXPECT_EQ(loop.held(), (taluvex::session::Carry{{"m1"}, {{"m1", t0}}}));
  EXPECT_EQ(pass(loop), (Steps{"restart", "revert", "tick bill", "grants", "sample +0", "probe"}));
  EXPECT_EQ(loop.held().macs, std::set<std::string>{}) << "m1 was not renewed";
  EXPECT_EQ(pass(loop), PLAIN) << "the renewal after the restart runs once";

  voucher_refresh = t0;
  failing = {{"f1", "nft timed out"}};
  pass(loop);
  EXPECT_EQ(loop.held(), (taluvex::session::Carry{{"f1", "v1"}, {{"f1", t0}}}));
  voucher_refresh.reset();
  for (const std::int64_t at :
       {std::int64_t{10}, RENEWAL_FAILURE_GRACE_S - 1, RENEWAL_FAILURE_GRACE_S}) {
    wall::pin_monotonic(t0 + at * SECOND);
    pass(loop);
    if (at < RENEWAL_FAILURE_GRACE_S) {
      EXPECT_EQ(loop.held(), (taluvex::session::Carry{{"f1"}, {{"f1", t0}}})) << at;
    } else {
      EXPECT_EQ(loop.held(), taluvex::session::Carry{}) << "failing for the whole grace";
    }
  }
  failing.clear();
  wall::unpin_monotonic();
  PassLoop fresh(TIMING, recording(), START);
  EXPECT_EQ(pass(fresh).front(), "revert") << "no carry, as after a reboot: no renewal first";
}
