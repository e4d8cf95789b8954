// What the daemon holds online when the box itself fails a customer: renewals that fail (nft
// held up by a ruleset load or the restarts of an upgrade) and a restart in the same boot, run
// in process as the loop runs its passes, on the real set and neighbour table, with the pinned
// wall and monotonic clocks.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/base/clock.hpp"
#include "common/firewall/nft.hpp"
#include "session/carry.hpp"
#include "session/daemon.hpp"
#include "session/grant_pass.hpp"
#include "session/voucher_pass.hpp"
#include "session_support.hpp"
#include "support.hpp"

namespace st = taluvex::session::testing;
namespace clock_ = taluvex::clock;
namespace session = taluvex::session;
using session::PassLoop;
using session::RefreshMark;

namespace {

constexpr std::int64_t NOW = st::BoxTest::NOW;
const session::Timing TIMING{60, 3600, 30, 10, 25};
const st::Client C1{"10.0.10.50", "02:00:00:00:10:50", std::nullopt};
const st::Client C2{"10.0.10.51", "02:00:00:00:10:51", std::nullopt};

void active(const std::string& code, const st::Client& c) {
  st::add_voucher({code, c.mac, "active", 30, 0, NOW + 86400, c.ip});
}

using Held = st::PinnedClocksTest;

}  // namespace

// A device whose renewals keep failing is held present while the neighbour table lists it, for
// the grace and no longer: billed with no internet, it must not be forever. One the neighbour
// table no longer lists left: its lapse is judged by the set at once.
TEST_F(Held, FailingRenewalsHoldAListedDeviceForTheGraceOnly) {
  using session::RENEWAL_FAILURE_GRACE_S;
  active("V1", C1);
  active("V2", C2);
  connect_near({C1, C2}, {C1, C2});
  stand_ins.fail("nft", "-f -", "nft timed out");
  PassLoop loop(TIMING, st::daemon_passes(TIMING), NOW);
  loop.run_pass();
  EXPECT_EQ(loop.held().macs, (std::set<std::string>{C1.mac, C2.mac}));

  taluvex::nft::remove_authorized_mac(C1.mac);
  taluvex::nft::remove_authorized_mac(C2.mac);
  st::host({"ip", "neigh", "del", C2.ip, "dev", "eth1"});
  at(10);
  loop.run_pass();
  EXPECT_EQ(st::voucher("V2").status, "paused") << "gone from the LAN and the set";
  EXPECT_FALSE(st::authorized().contains(C2.mac));
  EXPECT_EQ(st::voucher("V1").status, "active");

  at(RENEWAL_FAILURE_GRACE_S - 1);
  loop.run_pass();
  EXPECT_EQ(st::voucher("V1").status, "active");
  EXPECT_EQ(st::voucher("V1").minutes_used, 2) << "billed as present";
  EXPECT_EQ(loop.held().macs, std::set<std::string>{C1.mac});

  at(RENEWAL_FAILURE_GRACE_S);
  loop.run_pass();
  EXPECT_EQ(st::voucher("V1").status, "paused");
  EXPECT_EQ(loop.held().macs, std::set<std::string>{});
}

// A pass whose batch fails, then a stop and a start in the same boot: the device is held and
// carried, and the first pass of the next run, whose renewal fails too, takes the lapse for
// the box's own, for what is left of the grace since its renewals began to fail in the last
// run. So is a customer who paid while the daemon was down, whose element the portal gave has
// lapsed: held, not paused. Once nft answers it is back in the set. After a reboot (no carry)
// the same lapse pauses.
TEST_F(Held, ARestartInTheSameBootHoldsTheFailingAndThoseWhoPaidMeanwhile) {
  active("V1", C1);
  connect_near({C1, C2}, {C1, C2});
  taluvex::nft::remove_authorized_mac(C2.mac);
  stand_ins.fail("nft", "-f -", "nft timed out");
  {
    PassLoop first(TIMING, st::daemon_passes(TIMING), NOW);
    first.run_pass();
    ASSERT_TRUE(session::keep_for_next_run(first.held()));
  }
  EXPECT_EQ(session::carried_from_last_run(),
            (session::Carry{{C1.mac}, {{C1.mac, clock_::monotonic_ns()}}}));

  taluvex::nft::remove_authorized_mac(C1.mac);
  active("PAIDMEANWHILE", C2);
  at(60);
  PassLoop next(TIMING, st::daemon_passes(TIMING), NOW + 60, session::carried_from_last_run());
  next.run_pass();
  EXPECT_EQ(st::voucher("V1").status, "active");
  EXPECT_EQ(st::voucher("PAIDMEANWHILE").status, "active");

  at(session::RENEWAL_FAILURE_GRACE_S);
  next.run_pass();
  EXPECT_EQ(st::voucher("V1").status, "paused") << "failing since the last run's pass";
  EXPECT_EQ(st::voucher("PAIDMEANWHILE").status, "active");

  stand_ins.clear_rules();
  at(session::RENEWAL_FAILURE_GRACE_S + 10);
  next.run_pass();
  EXPECT_TRUE(st::authorized().contains(C2.mac));

  taluvex::nft::remove_authorized_mac(C2.mac);
  at(session::RENEWAL_FAILURE_GRACE_S + 20);
  PassLoop after_reboot(TIMING, st::daemon_passes(TIMING),
                        NOW + session::RENEWAL_FAILURE_GRACE_S + 20);
  after_reboot.run_pass();
  EXPECT_EQ(st::voucher("PAIDMEANWHILE").status, "paused");
}

// The carry holds only MACs in the form this daemon writes them, each with the time its
// renewals began to fail or nothing; no file is no carry, an empty one a carry of nobody (the
// daemon ran in this boot). What it writes it reads back.
TEST_F(Held, TheCarryFile) {
  const struct {
    std::optional<std::string> content;
    std::optional<session::Carry> carried;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", session::Carry{}},
      {C1.mac + "\ngarbage\n02:00:00:00:10:5A\n  " + C2.mac +
           " 1234 \n02:00:00:00:10:53 7 8\n02:00:00:00:10:52 soon\n",
       session::Carry{{C1.mac, C2.mac}, {{C2.mac, 1234}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.value_or("no file"));
    std::filesystem::remove(session::CARRY_PATH);
    if (c.content) taluvex::testing::write_file(session::CARRY_PATH, *c.content);
    EXPECT_EQ(session::carried_from_last_run(), c.carried);
  }
  for (const session::Carry& carry :
       {session::Carry{}, session::Carry{{C1.mac, C2.mac}, {{C2.mac, 1234}}}}) {
    ASSERT_TRUE(session::keep_for_next_run(carry));
    EXPECT_EQ(session::carried_from_last_run(), carry);
  }
}

// A run that held nobody leaves an empty carry, which still says that the daemon ran in this
// boot: the next start renews every device an active session holds before it judges anyone,
// so a customer who paid while the daemon was down, whose element from the portal has lapsed,
// is put back, not paused.
TEST_F(Held, AnEmptyCarryRenewsThoseWhoPaidMeanwhile) {
  connect_near({C2}, {C2});
  taluvex::nft::remove_authorized_mac(C2.mac);
  ASSERT_TRUE(session::keep_for_next_run(session::Carry{}));
  active("PAIDMEANWHILE", C2);
  PassLoop next(TIMING, st::daemon_passes(TIMING), NOW, session::carried_from_last_run());
  next.run_pass();
  EXPECT_EQ(st::voucher("PAIDMEANWHILE").status, "active");
  EXPECT_TRUE(st::authorized().contains(C2.mac));
}

// The stop's hold renews the devices held that an active session still holds and the
// neighbour table lists, and its line says how many it renewed and why it left the others: a
// LAN change that moved the devices' addresses leaves the neighbour table without them.
TEST_F(Held, TheStopsHoldSaysWhomItHeldAndWhy) {
  const st::Client gone{"10.0.10.52", "02:00:00:00:10:52", std::nullopt};
  active("V1", C1);
  st::add_voucher({"PAUSED", C2.mac, "paused", 30, 0, NOW + 86400, C2.ip});
  active("V3", gone);
  connect_near({C1, C2, gone}, {C1, C2});
  taluvex::testing::LogCapture logs;
  session::hold_for_restart({C1.mac, C2.mac, gone.mac}, session::RESTART_HOLD_S);
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "1 device held online for 120s for the next start (of 3 held: 1 "
                              "not listed by the neighbour table, 1 no longer active, 0 renewals "
                              "failed)"}));
  EXPECT_EQ(st::authorized().at(C1.mac), session::RESTART_HOLD_S);
  EXPECT_EQ(st::authorized().at(C2.mac), st::CONNECTED_S);
}
