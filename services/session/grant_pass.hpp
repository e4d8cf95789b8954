// The grant pass: the access grants that sub-vendo boards sell, metered in seconds. Each pass
// bills every present grant the pass interval, pauses a grant whose device left with time to
// spare and expires it when its validity or allowance ran out; idle and paused grants past
// their deadline expire too. It runs as the voucher pass does: rows, snapshots, decisions,
// the refresh of the present devices, short write transactions of a bounded number of rows,
// then the effects of the transitions that took.
#pragma once

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <exception>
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
};

struct GrantRows {
  std::vector<GrantRow> active;
  std::vector<GrantRow> lapsed;  // idle or paused, past their deadline
};
GrantRows read_grant_rows(SQLite::Database& conn, std::int64_t now);

// The case that decides an active grant, in order: 1 validity over, 2 allowance used up,
// 3 no MAC, 4 present, 5 in the set only, 6 and 7 gone from the set with and without time
// left; or LEFT_ALONE (0) when either snapshot could not be read and none of 1-3 applies.
// Time left: allowance left (or none set) and no deadline within the next 60 s.
int decide_grant(const GrantRow& row, const std::optional<std::set<std::string>>& authorized,
                 const std::optional<std::set<std::string>>& present, std::int64_t now);

struct GrantDecision {
  const GrantRow* row = nullptr;
  int rule = 0;  // 0 for a lapsed idle or paused grant
};

struct GrantPlan {
  std::int64_t now = 0;
  std::int64_t elapsed_s = 0;
  // The stamp of an unfinished billing this pass finishes instead of billing anew.
  std::optional<std::int64_t> owed;
  bool bills = false;  // writes holds billing
  std::vector<GrantDecision> writes;
};
GrantPlan plan_grants(const GrantRows& rows, const Snapshots& snapshots, std::int64_t now,
                      std::int64_t elapsed_s, std::optional<std::int64_t> owed = std::nullopt);

struct GrantOutcome {
  std::vector<bool> took;
  std::optional<StillActive> still;
  // The read of it failed: the pass stands its own reading in for it (pass_reading.hpp).
  bool still_unread = false;
  // The piece that stopped the writes: raised once the pieces before it have had their effects.
  std::exception_ptr failure;
};
GrantOutcome write_grants(SQLite::Database& conn, const GrantPlan& plan);

// The present grants' devices refreshed for window_s (see refresh_present), with a line for
// each refresh that failed.
void refresh_grants(SQLite::Database& conn, const GrantPlan& plan, std::int64_t window_s,
                    RefreshMark& mark);

void finish_grants(const GrantPlan& plan, const GrantOutcome& outcome, const Snapshots& snapshots);

class PassReading;
// One pass (`tick_grants`) on the loop pass's reading: each present grant's device refreshed
// for window_s first (noted in mark), then billed elapsed_s (the configured pass interval, not
// a measured time), or what an unfinished billing owes. A database that cannot be opened ends
// the pass with an error line; later database errors reach the caller with the pieces before
// the failing one written and their effects applied, a refresh made before them staying.
void tick_grants(std::int64_t elapsed_s, std::int64_t window_s, RefreshMark& mark,
                 PassReading& reading);
// The same on a reading of its own, for a caller that schedules no passes.
void tick_grants(std::int64_t elapsed_s, std::int64_t window_s);

}  // namespace taluvex::session
