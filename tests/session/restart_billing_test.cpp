// What the daemon bills across its restarts, run in process as the loop runs its passes, on the
// real set and neighbour table, with the pinned wall and monotonic clocks: each run starts as
// the daemon does, its first billing gated on the vouchers' last billing, and passes every
// presence interval until it is stopped.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "session/daemon.hpp"
#include "session_support.hpp"
#include "support.hpp"

namespace st = taluvex::session::testing;
namespace session = taluvex::session;
using session::PassLoop;

namespace {

constexpr std::int64_t NOW = st::BoxTest::NOW;
const session::Timing TIMING{60, 3600, 30, 10, 25};
const st::Client C1{"10.0.10.50", "02:00:00:00:10:50", std::nullopt};
const st::Client G1{"10.0.12.57", "02:00:00:00:12:57", 12};

class RestartBilling : public st::PinnedClocksTest {
 protected:
  void SetUp() override {
    st::PinnedClocksTest::SetUp();
    st::connect_clients({C1, G1});
    // For good: the kernel's neighbour table is one for every namespace, and a test that fills
    // it elsewhere gets a stale entry of this one collected within the minute this test takes.
    st::neighbour(C1.ip, C1.mac, "eth1", "permanent");
    st::neighbour(G1.ip, G1.mac, "eth0.12", "permanent");
  }
  // A run from `start` (seconds after NOW) until it is stopped `up_s` later, its first billing
  // gated on last_billed.
  void run(std::int64_t start, std::int64_t up_s, std::optional<std::int64_t> last_billed) {
    at(start);
    PassLoop loop(TIMING, st::daemon_passes(TIMING), NOW + start, std::nullopt, last_billed);
    for (std::int64_t t = start; t < start + up_s; t += TIMING.presence_interval_s) {
      at(t);
      loop.run_pass();
    }
  }
};

}  // namespace

// A voucher and a grant present across restarts, each run stopped up_s after its start and the
// next started down_s later. However often the daemon restarts, the voucher is billed a minute
// each billing interval, the interval counted from its own last billing, and the grant the time
// it was present: the first pass of a run bills it the time since its last billing, a presence
// interval at most (the whole interval when it was never billed), the time the daemon was down
// not at all.
TEST_F(RestartBilling, AVoucherAndAGrantPresentAcrossRestarts) {
  const struct {
    const char* what;
    std::int64_t up_s;
    std::int64_t down_s;
    int runs;
    std::int64_t minutes;
    std::int64_t grant_s;
  } cases[] = {
      // The runs' first passes at 0, 2, ... 58 s: 10 s, then 2 s each.
      {"restarted every 2 s for a minute", 2, 0, 30, 1, 68},
      // Passes every 10 s from 0 to 290 s; billings at 0, 60, ... 240 s.
      {"restarted every 30 s for five minutes", 30, 0, 10, 5, 300},
      // Passes at 0 and 10, 80 and 90, 160 and 170 s.
      {"down a minute before each start", 20, 60, 3, 3, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    taluvex::testing::exec_sql("DELETE FROM vouchers; DELETE FROM guest_grants");
    st::add_voucher({"V1", C1.mac, "active", 30, 0, NOW + 86400, C1.ip});
    st::add_grant({"G1", G1.mac, 12, "active", 0, 0, std::nullopt, G1.ip});
    for (int n = 0; n < c.runs; ++n) {
      const std::int64_t start = n * (c.up_s + c.down_s);
      run(start, c.up_s, session::vouchers_last_billing(NOW + start));
    }
    EXPECT_EQ(st::voucher("V1").minutes_used, c.minutes);
    EXPECT_EQ(st::grant("G1").used_s, c.grant_s);
  }
}

// A start that cannot read the vouchers' last billing takes itself for it: the last run may
// have billed a moment ago, and a minute skipped is the customer's, one billed twice is not.
TEST_F(RestartBilling, AStartThatCannotReadTheLastBillingBillsNothingInItsFirstInterval) {
  st::add_voucher({"V1", C1.mac, "active", 30, 0, NOW + 86400, C1.ip});
  taluvex::testing::LogCapture logs;
  taluvex::testing::exec_sql("ALTER TABLE vouchers RENAME TO vouchers_away");
  const std::optional<std::int64_t> last_billed = session::vouchers_last_billing(NOW);
  taluvex::testing::exec_sql("ALTER TABLE vouchers_away RENAME TO vouchers");
  EXPECT_TRUE(
      logs.contains("last billing not read (no such table: vouchers): the first billing "
                    "waits a billing interval"));
  // Passes from 0 to 60 s: one billing, at the end of the interval.
  run(0, TIMING.tick_interval_s + 1, last_billed);
  EXPECT_EQ(st::voucher("V1").minutes_used, 1);
}
