/*
 * Runs the daemon: it prepares tables and kernel limits, then repeats a pass at the presence
 * interval until a stop signal. A pass looks at the clock first, renews elements that may be
 * running out, and only then lets the voucher and grant steps judge and bill; slower chores follow
 * when their gates are due. The renewing steps share one RefreshMark, which collects what was
 * renewed and what failed. From it the loop derives the devices it holds, which run() writes for
 * the next start and renews once more at the stop.
 */
#include "session/daemon.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "common/access/abuse.hpp"
#include "common/access/guest_grants.hpp"
#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "common/base/signals.hpp"
#include "common/base/text.hpp"
#include "common/lan/remote_vendos.hpp"
#include "common/records/cashbox_ledger.hpp"
#include "common/records/traffic_archive.hpp"
#include "session/bypass.hpp"
#include "session/carry.hpp"
#include "session/conntrack.hpp"
#include "session/grant_pass.hpp"
#include "session/lan_revert.hpp"
#include "session/logger.hpp"
#include "session/presence.hpp"
#include "session/sampling.hpp"
#include "session/voucher_pass.hpp"

namespace taluvex::session {

namespace {

// Keeps one failing step from ending the pass: the steps after it still run.
template <typename Step>
void guarded(const char* failure_line, Step&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    logger()->error("{}: {}", failure_line, e.what());
  }
}

constexpr std::int64_t NS_PER_S = 1'000'000'000;
constexpr std::int64_t NS_PER_MS = 1'000'000;

// After a clock set back the difference could stay negative for as long as the step, which is why
// Gates::shift moves the gates along.
bool due(std::int64_t now, std::int64_t last, std::int64_t interval) {
  return now - last >= interval;
}

// The modules' own init calls catch and log their failures; this is the second line.
void init_tables() {
  const struct {
    const char* name;
    void (*init)();
  } tables[] = {{"guest_grants", guest_grants::init},
                {"remote_vendos", remote_vendos::init},
                {"traffic_archive", traffic_archive::init},
                {"cashbox_ledger", cashbox_ledger::init},
                {"clock_base", init_clock_base}};
  for (const auto& table : tables) {
    // Each table has its own try, so one failure does not keep the later tables from their init.
    try {
      table.init();
    } catch (const std::exception& e) {
      logger()->warn("{} init failed: {}", table.name, e.what());
    }
  }
}

}  // namespace

// Fills only the steps that renew and bill; passes_for adds the others. The lambdas copy the
// numbers they need, so the result does not depend on timing living on.
Passes billing_passes(const Timing& timing) {
  Passes p;
  p.refresh_overdue = [window = timing.nft_window_s](const std::set<std::string>& macs,
                                                     RefreshMark& mark) {
    refresh_overdue(macs, window, mark);
  };
  p.refresh_after_restart = [window = timing.nft_window_s](RefreshMark& mark) {
    const Renewal r = refresh_active(window, mark);
    logger()->info(
        "after the restart: on the LAN, {} held by an active session; {} renewed, {} "
        "failed",
        text::count_of(r.listed, "device", "devices"), r.renewed,
        text::count_of(r.failed, "renewal", "renewals"));
  };
  p.tick = [window = timing.nft_window_s](PassKind kind, RefreshMark& mark, PassReading& reading) {
    tick(kind, window, mark, reading);
  };
  p.tick_grants = [interval = timing.presence_interval_s, window = timing.nft_window_s](
                      GrantCharge charge, RefreshMark& mark, PassReading& reading) {
    tick_grants({.elapsed_s = interval, .window_s = window, .charge = charge}, mark, reading);
  };
  return p;
}

namespace {

// What the passes keep between them for the whole run.
struct RunState {
  LanRevert lan_revert;
  TrafficSampler sampler;
  BypassUpkeep bypass;
};

// The lambdas hold references to state, so it has to outlive the loop that owns them; run()
// declares it first.
Passes passes_for(const Timing& timing, RunState& state) {
  Passes p = billing_passes(timing);
  p.check_lan_revert = [&state] { state.lan_revert.check(); };
  p.sample_traffic = [&state](std::int64_t now) { state.sampler.sample(now); };
  p.rollup = [](std::int64_t now) { traffic_archive::rollup_and_prune(now); };
  p.reconcile_bypass = [&state] { state.bypass.reconcile(); };
  p.abuse_cleanup = [] { abuse::cleanup_stale(); };
  p.probe_clients = [] { probe_clients(active_client_ips()); };
  p.watch_clock = watch_clock;
  return p;
}

// The next stop signal, waiting up to timeout; logged when one came.
bool stop_requested(signals::SignalSet& stop, std::chrono::milliseconds timeout) {
  const std::optional<int> sig = stop.wait(timeout);
  if (sig) logger()->info("received signal {}, shutting down", *sig);
  return sig.has_value();
}

// The gate of the first billing: the last billing of a voucher when it is less than a billing
// interval old (a stamp after now counts as now: the wall clock was set back); 0, a billing at
// once, otherwise.
std::int64_t first_bill_gate(std::int64_t start, std::optional<std::int64_t> stamp,
                             std::int64_t interval_s) {
  // With an interval of 60 and a start at 1000, a stamp of 970 stays 970 and billing is due at
  // 1030; one of 900 gives 0, and one of 1200 is cut to 1000.
  if (!stamp || start - *stamp >= interval_s) return 0;
  return std::min(*stamp, start);
}

}  // namespace

void Gates::shift(std::int64_t step_s) {
  // 0 is "never": due at once, on any clock.
  for (std::int64_t* last :
       {&last_bill_at, &last_hist_at, &last_rollup_at, &last_bypass_at, &last_gc_at}) {
    if (*last != 0) *last += step_s;
  }
}

std::optional<std::int64_t> vouchers_last_billing(std::int64_t start, std::int64_t step_s) {
  try {
    SQLite::Database conn = db::open_db(true);
    const std::optional<std::int64_t> billed = last_voucher_billing(conn);
    if (!billed) return billed;
    // The stamp was taken on the clock before the step; moved by it, it can be compared with the
    // new time. No billing at all stays nullopt, which makes the first pass bill at once.
    return *billed + step_s;
  } catch (const std::exception& e) {
    logger()->warn("last billing not read ({}): the first billing waits a billing interval",
                   e.what());
    return start;
  }
}

// unrenewed_since_ copies out of held_, so held_ has to be declared before it.
PassLoop::PassLoop(const Timing& timing, Passes passes, std::int64_t start,
                   std::optional<Carry> carried,
                   std::optional<std::int64_t> last_billed_at)
    : timing_(timing),
      passes_(std::move(passes)),
      restarted_(carried.has_value()),
      held_(std::move(carried).value_or(Carry{})),
      unrenewed_since_(held_.failing_since) {
  gates_.last_bill_at = first_bill_gate(start, last_billed_at, timing.tick_interval_s);
  // These three wait a full interval from the start; run() has already reconciled the bypass set
  // once by then.
  gates_.last_rollup_at = gates_.last_bypass_at = gates_.last_gc_at = start;
}

bool PassLoop::overdue() const {
  // Measured on the monotonic clock, so setting the wall clock makes no pass overdue. Without a
  // renewal in the last pass there is nothing to be late for.
  const std::optional<std::int64_t>& last = last_refresh_.first();
  return last && clock::monotonic_ns() - *last >= timing_.presence_interval_s * NS_PER_S;
}

PassLoop start_loop(const Timing& timing, Passes passes, std::optional<Carry> carried) {
  // The look comes first because its step corrects the last billing, and because passes is moved
  // from below.
  const ClockCheck look =
      passes.watch_clock ? passes.watch_clock() : ClockCheck{clock::now_unix(), 0};
  const std::optional<std::int64_t> last_billed = vouchers_last_billing(look.now, look.step_s);
  return PassLoop(timing, std::move(passes), look.now, std::move(carried), last_billed);
}

// Answers the monotonic time that the caller counts the next pass from, or nullopt when nothing
// was renewed.
std::optional<std::int64_t> PassLoop::run_pass() {
  const ClockCheck look =
      passes_.watch_clock ? passes_.watch_clock() : ClockCheck{clock::now_unix(), 0};
  // Has to precede every due() below: a step of +3600 would otherwise bring the gates forward by
  // an hour, and one of -3600 would hold them back as long.
  if (look.step_s != 0) gates_.shift(look.step_s);
  const std::int64_t now = look.now;
  const PassKind kind =
      due(now, gates_.last_bill_at, timing_.tick_interval_s) ? PassKind::billing : PassKind::plain;
  RefreshMark refreshed;
  if (restarted_) {
    guarded("refresh after the restart failed (continuing)",
            [&] { passes_.refresh_after_restart(refreshed); });
  } else if (overdue()) {
    logger()->debug("pass overdue: renewing {} first",
                    text::count_of(last_refresh_.macs().size(), "device", "devices"));
    guarded("overdue refresh failure (continuing)",
            [&] { passes_.refresh_overdue(last_refresh_.macs(), refreshed); });
  }
  // Cleared even when the refresh threw: it is tried in the first pass only, and later passes rely
  // on overdue().
  restarted_ = false;
  guarded("lan-revert watchdog failure (continuing)", passes_.check_lan_revert);
  // Failures of the early refresh are noted before the reading is built, so that the tick already
  // gets those devices as lapsed by the box itself.
  note_unrenewed(refreshed, clock::monotonic_ns());
  PassReading reading(lapsed_by_us(clock::monotonic_ns()));
  guarded("tick failure (continuing)", [&] { passes_.tick(kind, refreshed, reading); });
  // The first pass has no pass before it in this run, so it charges since_last instead of one
  // interval. A failure in that step does not make the next pass a first one.
  const GrantCharge charge = first_pass_ ? GrantCharge::since_last : GrantCharge::interval;
  first_pass_ = false;
  guarded("grant tick failure (continuing)",
          [&] { passes_.tick_grants(charge, refreshed, reading); });
  if (due(now, gates_.last_hist_at, HISTORY_SAMPLE_INTERVAL_S)) {
    gates_.last_hist_at = now;
    passes_.sample_traffic(now);
  }
  if (due(now, gates_.last_rollup_at, HISTORY_ROLLUP_INTERVAL_S)) {
    gates_.last_rollup_at = now;
    guarded("history rollup failure (continuing)", [&] { passes_.rollup(now); });
  }
  // Set to the time the pass began, so a slow tick does not lengthen the billing interval.
  if (kind == PassKind::billing) gates_.last_bill_at = now;
  if (due(now, gates_.last_bypass_at, VENDO_BYPASS_INTERVAL_S)) {
    guarded("vendo_bypass reconcile failure (continuing)", passes_.reconcile_bypass);
    gates_.last_bypass_at = now;
  }
  if (due(now, gates_.last_gc_at, ABUSE_GC_INTERVAL_S)) {
    guarded("abuse cleanup_stale failed (continuing)", passes_.abuse_cleanup);
    gates_.last_gc_at = now;
  }
  guarded("client presence probe failed (continuing)", passes_.probe_clients);
  // Kept only for devices whose renewals go on failing; one renewed, or no longer renewed at
  // all (gone, paused, ended), starts afresh.
  std::erase_if(unrenewed_since_,
                [&](const auto& entry) { return !refreshed.failed().contains(entry.first); });
  // Adds the failures of the tick and grant steps to those noted before them.
  note_unrenewed(refreshed, clock::monotonic_ns());
  // A device can fail in one step and be renewed in a later one of the same pass; the renewal
  // wins.
  for (const std::string& mac : refreshed.macs()) unrenewed_since_.erase(mac);
  held_.macs = refreshed.macs();
  held_.failing_since.clear();
  // Devices still within the grace are held too, with the time they began to fail. One past the
  // grace drops out unless it was renewed, so the stop does not renew it either.
  for (const std::string& mac : lapsed_by_us(clock::monotonic_ns())) {
    held_.macs.insert(mac);
    held_.failing_since.emplace(mac, unrenewed_since_.at(mac));
  }
  last_refresh_ = refreshed;
  return refreshed.first();
}

void PassLoop::note_unrenewed(const RefreshMark& refreshed, std::int64_t now_ns) {
  // emplace leaves an existing entry alone, so the time stays that of the first failure in a row
  // and the grace is not restarted by each new one.
  for (const std::string& mac : refreshed.failed()) unrenewed_since_.emplace(mac, now_ns);
}

std::set<std::string> PassLoop::lapsed_by_us(std::int64_t now_ns) const {
  std::set<std::string> ours;
  for (const auto& [mac, since] : unrenewed_since_) {
    if (now_ns - since < RENEWAL_FAILURE_GRACE_S * NS_PER_S) ours.insert(mac);
  }
  return ours;
}

std::chrono::milliseconds wait_before_next(std::optional<std::int64_t> refreshed_at_ns,
                                           std::int64_t now_ns, std::int64_t interval_s) {
  // Counted from the renewal, not from the end of the pass: renewed at 10 s, now 13 s and an
  // interval of 30 s leave 27000 ms. At 45 s the result is 0, and without a renewal it is the full
  // interval.
  const std::int64_t next_ns = refreshed_at_ns.value_or(now_ns) + interval_s * NS_PER_S;
  return std::chrono::milliseconds(std::max<std::int64_t>(next_ns - now_ns, 0) / NS_PER_MS);
}

void hold_for_restart(const std::set<std::string>& macs, std::int64_t hold_s) {
  if (macs.empty()) return;
  RefreshMark mark;
  Renewal r;
  try {
    // The same call as for an overdue pass, but with the longer window; the mark is dropped, since
    // no pass follows.
    r = refresh_overdue(macs, hold_s, mark);
  } catch (const std::exception& e) {
    logger()->error("renewal for the restart failed: {}", e.what());
    return;
  }
  std::string line = fmt::format("{} held online for {}s for the next start",
                                 text::count_of(r.renewed, "device", "devices"), hold_s);
  // With 10 held, 8 listed, 5 renewed and 1 failed, the line reports 2 not listed, 2 no longer
  // active and 1 failed.
  if (r.renewed != macs.size()) {
    line += fmt::format(
        " (of {} held: {} not listed by the neighbour table, {} no longer active, {} failed)",
        macs.size(), macs.size() - r.listed, r.listed - r.renewed - r.failed,
        text::count_of(r.failed, "renewal", "renewals"));
  }
  logger()->info(line);
}

// Exit status 2 means that logging could not be set up, 1 that an exception ended the run, 0 a
// stop by signal.
int run() {
  if (!setup_logging()) return 2;
  signals::ignore_sigpipe();
  logger()->info("taluvex-session starting (PID {})", getpid());
  try {
    init_tables();
    tune_conntrack();
    RunState state;
    state.bypass.reconcile();
    const Timing timing = derive_timing(read_settings());
    logger()->info(config_line(timing));
    signals::SignalSet stop{SIGTERM, SIGINT};
    logger()->info("presence/pause pass every {}s; billing every {}s", timing.presence_interval_s,
                   timing.tick_interval_s);
    std::optional<Carry> kept = carried_from_last_run();
    // kept is copied in, not moved, because the loop below still compares against it.
    PassLoop loop = start_loop(timing, passes_for(timing, state), kept);
    // A signal that arrives during a pass stays pending: the pass ends, the wait returns.
    while (!stop_requested(stop, std::chrono::milliseconds(0))) {
      const std::optional<std::int64_t> refreshed = loop.run_pass();
      // Writes only when the devices or their failure times changed. kept follows only a
      // successful write, so a failed one is tried again after the next pass; with nothing
      // carried, the first pass writes even an empty file.
      if (loop.held() != kept && keep_for_next_run(loop.held())) kept = loop.held();
      if (stop_requested(stop, wait_before_next(refreshed, clock::monotonic_ns(),
                                                timing.presence_interval_s))) {
        break;
      }
    }
    // The longer of the two, so the hold is not shorter than the usual window: a window of 60
    // gives 120, one of 180 stays 180. An exception skips this step.
    hold_for_restart(loop.held().macs, std::max(timing.nft_window_s, RESTART_HOLD_S));
  } catch (const std::exception& e) {
    logger()->error("taluvex-session failed: {}", e.what());
    return 1;
  }
  logger()->info("taluvex-session stopped");
  return 0;
}

}  // namespace taluvex::session
