// The wall clock set while the daemon runs and while it is stopped, in process with the pinned
// wall and monotonic clocks apart: a voucher first used on a clock behind keeps its validity
// and is billed a minute a minute on both sides of the step; each deadline taken on the old
// clock moves once, by the step.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/access/abuse.hpp"
#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "common/lan/lan_guard.hpp"
#include "session/clock_watch.hpp"
#include "session/daemon.hpp"
#include "session_support.hpp"
#include "support.hpp"

namespace st = taluvex::session::testing;
namespace session = taluvex::session;
namespace wall = taluvex::clock;
namespace abuse = taluvex::abuse;
namespace lan_guard = taluvex::lan_guard;
using taluvex::testing::LogCapture;

namespace {

constexpr std::int64_t NOW = st::BoxTest::NOW;
constexpr std::int64_t HOUR = 3600;
const session::Timing TIMING{60, 3600, 30, 10, 25};
const st::Client C1{"10.0.10.50", "02:00:00:00:10:50", std::nullopt};

class ClockSteps : public st::PinnedClocksTest {
 protected:
  // t seconds into the test on the monotonic clock; the wall clock off real time by wall_off.
  void at(std::int64_t t) {
    PinnedClocksTest::at(t);
    wall::pin(static_cast<double>(NOW + t + wall_off) + 0.5);
  }
  static session::Passes passes() {
    session::Passes p = st::daemon_passes(TIMING);
    p.watch_clock = session::watch_clock;
    return p;
  }
  // Passes every presence interval from `from` to before `to`.
  void run(session::PassLoop& loop, std::int64_t from, std::int64_t to) {
    for (std::int64_t t = from; t < to; t += TIMING.presence_interval_s) {
      at(t);
      loop.run_pass();
    }
  }
  std::int64_t wall_off = 0;
};

}  // namespace

// The voucher is connected at 0 with 120 minutes of validity and billed at 0 and 60 s; the
// clock is set at 75 s; the passes go on to 190 s, in the same run or in one started at 80 s.
// Either way it is still active with its validity as sold (its deadline moved by the step) and
// billed at 120 and 180 s: a minute a minute, none twice, none skipped.
TEST_F(ClockSteps, AVoucherKeepsItsValidityAndItsBillingWhenTheClockIsSet) {
  st::connect_clients({C1});
  st::neighbour(C1.ip, C1.mac, "eth1", "permanent");
  const struct {
    const char* what;
    std::int64_t behind;  // how far the clock stood behind real time before the step
    bool restart;
  } cases[] = {
      {"set forward 3 h in a run", 3 * HOUR, false},
      {"set forward 3 h while stopped", 3 * HOUR, true},
      {"set back 1 h in a run", -HOUR, false},
      {"set back 1 h while stopped", -HOUR, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    taluvex::testing::exec_sql("DELETE FROM vouchers; DELETE FROM clock_base");
    wall_off = -c.behind;
    at(0);
    const std::int64_t first_used = NOW - c.behind;
    st::add_voucher({"V1", C1.mac, "active", 60, 0, first_used + 120 * 60, C1.ip});
    LogCapture logs;
    std::optional<session::PassLoop> loop(session::start_loop(TIMING, passes(), std::nullopt));
    run(*loop, 0, 75);
    EXPECT_EQ(st::voucher("V1").minutes_used, 2);
    wall_off = 0;
    if (c.restart) {
      loop.reset();
      at(80);
      loop.emplace(session::start_loop(TIMING, passes(), std::nullopt));
    }
    run(*loop, 80, 190);
    const st::StoredVoucher v = st::voucher("V1");
    EXPECT_EQ(v.status, "active");
    EXPECT_EQ(v.expires_at, NOW + 120 * 60) << "the validity counts from the first use";
    EXPECT_EQ(v.minutes_used, 4);
    EXPECT_EQ(v.last_seen_at, NOW + 180) << "the last billing a minute after the one at 120 s";
    EXPECT_EQ(logs.count("wall clock set"), 1u);
    EXPECT_TRUE(logs.contains(
        "wall clock set " + std::string(c.behind > 0 ? "+" : "") + std::to_string(c.behind) +
        "s: deadlines moved with it (1 voucher, 0 grants, 0 rows of the abuse throttle)"));
  }
}

// What a step moves: the deadlines of the vouchers and grants in use, the abuse throttle's
// stamps and the pending LAN change's deadline; not a finished voucher's or grant's. Once per
// step; not a move within the tolerance, nor the first look after another boot.
TEST_F(ClockSteps, AStepMovesEachDeadlineTakenOnTheOldClockOnce) {
  wall_off = 2 * HOUR;  // the clock a couple of hours ahead
  at(0);
  const std::int64_t t = NOW + wall_off;
  for (const char* status : {"pending", "active", "paused", "expired", "revoked"}) {
    st::add_voucher({status, "", status, 60, 0, t + 600, std::nullopt});
  }
  st::add_grant({"live", C1.mac, 12, "active", 0, 0, t + 600, C1.ip});
  st::add_grant({"done", C1.mac, 12, "expired", 0, 0, t + 600, C1.ip});
  const std::optional<std::string> key = abuse::throttle_key(std::nullopt, C1.mac);
  abuse::manual_lock(*key, 5);
  lan_guard::create("10.0.10.0/24", "192.168.50.0/24");
  EXPECT_EQ(session::watch_clock().step_s, 0) << "the first look stores the base";

  const auto deadlines = [] {
    std::string all;
    SQLite::Database conn = taluvex::db::open_db(true);
    SQLite::Statement q(conn,
                        "SELECT code || '=' || expires_at FROM vouchers UNION ALL "
                        "SELECT name || '=' || expires_at FROM guest_grants ORDER BY 1");
    while (q.executeStep()) all += q.getColumn(0).getString() + " ";
    return all;
  };
  const auto shown = [&](std::int64_t off) {
    const std::string s = std::to_string(t + 600 + off);
    const std::string u = std::to_string(t + 600);
    return "active=" + s + " done=" + u + " expired=" + u + " live=" + s + " paused=" + s +
           " pending=" + s + " revoked=" + u + " ";
  };

  at(60);
  EXPECT_EQ(session::watch_clock().step_s, 0);
  wall_off = 2 * HOUR + wall::STEP_TOLERANCE_S;  // a slew's worth: the same clock
  at(70);
  EXPECT_EQ(session::watch_clock().step_s, 0);
  EXPECT_EQ(deadlines(), shown(0));

  wall_off = 0;  // put right
  at(80);
  LogCapture logs;
  const session::ClockCheck look = session::watch_clock();
  EXPECT_EQ(look.step_s, -2 * HOUR) << "measured from the base: a drift within the tolerance is "
                                        "no step of its own";
  EXPECT_EQ(look.now, NOW + 80);
  EXPECT_EQ(deadlines(), shown(look.step_s));
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "wall clock set -7200s: deadlines moved with it (3 vouchers, 1 "
                              "grant, 1 row of the abuse throttle, the pending LAN change)"}));
  EXPECT_EQ(logs.levels(), (std::vector<std::string>{"WARNING"}));
  // The lock and the confirm window have what they had left, 80 s after they were taken.
  EXPECT_EQ(abuse::check_locked(key).seconds_remaining, 300 - 80);
  EXPECT_EQ(lan_guard::get_active()->seconds_remaining, 300 - 80);
  EXPECT_FALSE(lan_guard::get_active()->expired);

  at(90);
  EXPECT_EQ(session::watch_clock().step_s, 0) << "once per step";
  EXPECT_EQ(deadlines(), shown(look.step_s));

  // Another boot's base: the monotonic clock began again, so no step can be told from it.
  taluvex::testing::exec_sql("UPDATE clock_base SET boot_id = 'another boot', offset_s = 0");
  EXPECT_EQ(session::watch_clock().step_s, 0);
  EXPECT_EQ(deadlines(), shown(look.step_s));
  at(100);
  EXPECT_EQ(session::watch_clock().step_s, 0) << "the base of this boot is stored again";
}

// A look that cannot write moves nothing and says so; the next one that can moves the step.
TEST_F(ClockSteps, AStepNotWrittenIsMovedByTheNextLook) {
  at(0);
  st::add_voucher({"V1", "", "active", 60, 0, NOW + 600, std::nullopt});
  session::watch_clock();
  wall_off = HOUR;
  at(10);
  st::refuse_updates_after("vouchers", 0);
  LogCapture logs;
  EXPECT_EQ(session::watch_clock().step_s, 0);
  EXPECT_TRUE(logs.contains("clock watch failed (continuing): refused by the test"));
  EXPECT_EQ(st::voucher("V1").expires_at, NOW + 600);
  taluvex::testing::exec_sql("DROP TRIGGER refuse_vouchers");
  at(20);
  EXPECT_EQ(session::watch_clock().step_s, HOUR);
  EXPECT_EQ(st::voucher("V1").expires_at, NOW + 600 + HOUR);
}
