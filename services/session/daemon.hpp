// The session daemon: start-up, then one pass after another on one thread, until SIGTERM or
// SIGINT. A pass checks a lapsed LAN change, runs the voucher and grant passes, then the steps
// that are due by their own interval (traffic sample, archive roll-up, bypass upkeep, abuse
// clean-up), then probes the active clients. The next pass comes a presence interval after
// the pass's first refresh of the present devices (after its end when it refreshed none), so
// that the work a pass does after that refresh does not stretch the time their elements must
// last. The devices a pass holds online are kept for the next start (carry.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "session/carry.hpp"
#include "session/clock_watch.hpp"
#include "session/effects.hpp"
#include "session/grant_pass.hpp"
#include "session/pass_reading.hpp"
#include "session/settings.hpp"

namespace taluvex::session {

inline constexpr std::int64_t HISTORY_SAMPLE_INTERVAL_S = 60;
inline constexpr std::int64_t HISTORY_ROLLUP_INTERVAL_S = 300;
inline constexpr std::int64_t VENDO_BYPASS_INTERVAL_S = 60;
inline constexpr std::int64_t ABUSE_GC_INTERVAL_S = 21600;
// How long a device whose renewals keep failing is still taken as present while the neighbour
// table lists it: renewed again on every pass and billed. nft slowed down by a ruleset load or
// the restarts of an upgrade fails renewals for up to about a minute on the board (its loads
// read the live table for 20 to 57 s); a customer is not paused for that. Past it a broken nft
// must not go on billing a customer who may have had no internet all along: the device is
// judged by the set again.
inline constexpr std::int64_t RENEWAL_FAILURE_GRACE_S = 120;

// The steps of a pass, in the order they run.
struct Passes {
  // First, when set: the look at the wall clock (clock_watch.hpp) the pass takes its time from;
  // a step it reports moves the gates with it. Unset: the pass reads the wall clock as it is.
  std::function<ClockCheck()> watch_clock;
  // Only in a pass that starts late: the devices the last pass renewed, renewed again.
  std::function<void(const std::set<std::string>& macs, RefreshMark&)> refresh_overdue;
  // Only in the first pass of a run that follows another in the same boot: every device an
  // active session holds and the neighbour table lists, renewed.
  std::function<void(RefreshMark&)> refresh_after_restart;
  std::function<void()> check_lan_revert;
  // Both on one reading of the rows and of the set and neighbour table.
  std::function<void(PassKind, RefreshMark&, PassReading&)> tick;
  std::function<void(GrantCharge, RefreshMark&, PassReading&)> tick_grants;
  std::function<void(std::int64_t now)> sample_traffic;
  std::function<void(std::int64_t now)> rollup;
  std::function<void()> reconcile_bypass;
  std::function<void()> abuse_cleanup;
  std::function<void()> probe_clients;
};

// The renewals before a pass and its voucher and grant steps, as the daemon runs them on the
// timing's element window and presence interval; the other steps are left unset.
Passes billing_passes(const Timing& timing);

// When each gated step last became due (unix seconds of the wall clock). A start samples at
// once and counts the other intervals from start; it bills at once unless the last billing of
// a voucher (its billed_at) is less than a billing interval old, when the first billing comes
// a billing interval after that one: a restart charges no minute twice and skips none. The
// grants' charge on every pass keeps a stamp of its own and moves no voucher's billing.
// A step of the wall clock seen by the pass's look moves them all with it: an interval is
// measured on one clock, so a clock set back does not stop billing and sampling for the length
// of the step, nor one set forward bring them all due at once.
struct Gates {
  std::int64_t last_bill_at = 0;
  std::int64_t last_hist_at = 0;
  std::int64_t last_rollup_at = 0;
  std::int64_t last_bypass_at = 0;
  std::int64_t last_gc_at = 0;
  void shift(std::int64_t step_s);
};

class PassLoop {
 public:
  // start: unix seconds of the wall clock. carried: the devices the last run held (carry.hpp),
  // none on the first start since the boot; with a carry the first pass begins with
  // refresh_after_restart. last_billed_at: the latest billed_at of any voucher, none when no
  // voucher was billed yet (vouchers_last_billing). The first pass charges the grants the time
  // since their own last billing (GrantCharge::since_last), the others the presence interval.
  PassLoop(const Timing& timing, Passes passes, std::int64_t start,
           std::optional<Carry> carried = std::nullopt,
           std::optional<std::int64_t> last_billed_at = std::nullopt);

  // One pass at clock::now_unix(). A guarded step that throws is logged at error level and
  // the pass goes on; the gates move as they would after a success, so a failing step is
  // retried at its interval, not on every pass. A pass that starts a presence interval or
  // more after the last pass's first refresh begins with refresh_overdue. A device whose
  // renewal failed, in that refresh or the last pass's, is not paused for the lapse of its
  // element (PassReading) until its renewals have failed for RENEWAL_FAILURE_GRACE_S: nft
  // slowed down by a ruleset load or a restart is no departure of the customer. Answers when the
  // pass first refreshed the present devices (clock::monotonic_ns), none when it refreshed
  // none.
  std::optional<std::int64_t> run_pass();
  const Gates& gates() const { return gates_; }
  // The devices the daemon holds online: those the last pass renewed and those whose renewals
  // are failing within RENEWAL_FAILURE_GRACE_S (with the time they began to fail); before the
  // first pass, the carried ones.
  const Carry& held() const { return held_; }

 private:
  bool overdue() const;
  // The failed renewals of refreshed noted in unrenewed_since_ (a device already there keeps
  // its time).
  void note_unrenewed(const RefreshMark& refreshed, std::int64_t now_ns);
  // The devices whose renewals have failed since a time less than RENEWAL_FAILURE_GRACE_S
  // ago.
  std::set<std::string> lapsed_by_us(std::int64_t now_ns) const;

  Timing timing_;
  Passes passes_;
  Gates gates_;
  RefreshMark last_refresh_;
  bool restarted_ = false;  // until the first pass: a carry was found
  bool first_pass_ = true;
  Carry held_;
  // Since when each device's renewals have failed in a row (clock::monotonic_ns).
  std::map<std::string, std::int64_t> unrenewed_since_;
};

// The latest billed_at of any voucher, for the gate of a start's first billing; none when no
// voucher was billed yet. When it cannot be read (logged), the start itself: a minute skipped
// is the customer's, a minute charged twice is not. step_s: a step of the wall clock made
// since that billing (the start's look), which moves it onto the clock as it is now.
std::optional<std::int64_t> vouchers_last_billing(std::int64_t start, std::int64_t step_s = 0);

// The loop as a start builds it: the start's look at the wall clock first (passes.watch_clock,
// when set), so that a step made while the daemon was stopped moves the stored deadlines and
// the last billing before anything reads them; then the gates from the start time and the
// vouchers' last billing.
PassLoop start_loop(const Timing& timing, Passes passes, std::optional<Carry> carried);

// The wait before the next pass: interval_s counted from the pass's first refresh, or from
// now when it refreshed none; nothing when that time has passed.
std::chrono::milliseconds wait_before_next(std::optional<std::int64_t> refreshed_at_ns,
                                           std::int64_t now_ns, std::int64_t interval_s);

// What a stop by signal does last: the devices the daemon holds renewed for hold_s, those an
// active session still holds and the neighbour table lists (a failure is logged: they keep
// their window). Its line counts the devices renewed and says why the others were not.
void hold_for_restart(const std::set<std::string>& macs, std::int64_t hold_s);

// The whole program; the exit status (0 after a stop by signal).
int run();

}  // namespace taluvex::session
