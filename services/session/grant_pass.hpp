// The grant pass: the access grants that sub-vendo boards sell, metered in seconds. Each pass
// bills every present grant the pass interval (the first pass of a run, the time since the
// grant's own last billing, the interval at most), pauses a grant whose device left with time to
// spare and expires it when its validity or allowance ran out; idle and paused grants past
// their deadline expire too. It runs as the voucher pass does: rows, snapshots, decisions,
// the refresh of the present devices, short write transactions of a bounded number of rows,
// then the effects of the transitions that took.
#pragma once

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "session/effects.hpp"
#include "session/presence.hpp"

namespace taluvex::session {

struct GrantRow {
  std::int64_t id = 0;
  std::int64_t vlan = 0;
  std::string name;
  std::string mac;  // lower-cased and trimmed; may be empty
  std::string client_ip;
  std::int64_t limit = 0;  // limit_uptime_s, 0: no allowance limit
  std::int64_t used = 0;   // used_s
  std::optional<std::int64_t> expires_at;
  std::string status;
  std::optional<std::int64_t> billed_at;  // its last billing's stamp; none before the first
};

struct GrantRows {
  std::vector<GrantRow> active;
  std::vector<GrantRow> lapsed;  // idle or paused, past their deadline
};
GrantRows read_grant_rows(SQLite::Database& conn, std::int64_t now);

// What a pass does with an active grant, tried in this order: its validity over, its allowance
// used up, no MAC; then, when either snapshot could not be read, left alone; then present (in
// the set and the neighbour table), in the set only, gone from the set. A grant gone from the
// set is paused while it has time left (allowance left or none set, and no deadline within the
// next 60 s), otherwise expired.
enum class GrantCase {
  validity_over,
  allowance_used_up,
  no_mac,
  left_alone,
  present,
  in_set_only,
  gone_time_left,
  gone_no_time_left,
};
GrantCase decide_grant(const GrantRow& row, const std::optional<std::set<std::string>>& authorized,
                       const std::optional<std::set<std::string>>& present, std::int64_t now);

// Which of the pass's reads a grant came from: the active grants, or the idle and paused ones
// past their deadline.
enum class GrantSweep { active, lapsed };

struct GrantDecision {
  const GrantRow* row = nullptr;
  GrantSweep sweep = GrantSweep::active;
  GrantCase rule = GrantCase::left_alone;  // of an active grant
};

// What a pass bills a present grant. The passes of one run come an interval apart, so each
// bills the interval. The first pass of a run does not know how long ago the last run billed
// the grant (a restart a moment ago, or a stop of minutes): it bills the time since the grant's
// own last billing, never more than the interval (the whole interval for a grant never billed).
enum class GrantCharge { interval, since_last };

struct GrantPlan {
  std::int64_t now = 0;
  std::int64_t elapsed_s = 0;
  GrantCharge charge = GrantCharge::interval;
  // The stamp of an unfinished billing this pass finishes instead of billing anew.
  std::optional<std::int64_t> owed;
  Billing billing = Billing::none;  // the billing writes holds, or the owed one it finishes
  std::vector<GrantDecision> writes;
};
GrantPlan plan_grants(const GrantRows& rows, const Snapshots& snapshots, std::int64_t now,
                      std::int64_t elapsed_s, GrantCharge charge,
                      std::optional<std::int64_t> owed = std::nullopt);

struct GrantOutcome {
  std::vector<bool> took;
  std::optional<StillActive> still;
  // The read of it failed: the pass stands its own reading in for it (pass_reading.hpp).
  bool still_unread = false;
  // The piece that stopped the writes: raised once the pieces before it have had their effects.
  std::exception_ptr failure;
};
GrantOutcome write_grants(SQLite::Database& conn, const GrantPlan& plan);

// The lines for the present grants' devices whose refresh failed (failures by MAC, as
// PassReading::refresh answers them).
void log_refresh_failures(const GrantPlan& plan,
                          const std::map<std::string, std::string>& failures);

void finish_grants(const GrantPlan& plan, const GrantOutcome& outcome, const Snapshots& snapshots);

// What the loop hands the grant pass: the seconds each present grant is billed (the
// configured pass interval, not a measured time), how long a refreshed element lasts, and
// whether the pass is the first of its run (GrantCharge).
struct GrantTick {
  std::int64_t elapsed_s = 0;
  std::int64_t window_s = 0;
  GrantCharge charge = GrantCharge::interval;
};

class PassReading;
// One pass (`tick_grants`) on the loop pass's reading: the present devices refreshed first
// (PassReading::refresh, noted in mark), then each present grant billed as timing.charge says,
// or what an unfinished billing owes. A database that cannot be opened ends the pass with an error
// line; later database errors reach the caller with the pieces before the failing one written
// and their effects applied, a refresh made before them staying.
void tick_grants(const GrantTick& timing, RefreshMark& mark, PassReading& reading);
// The same on a reading of its own, for a caller that schedules no passes.
void tick_grants(const GrantTick& timing);

}  // namespace taluvex::session
