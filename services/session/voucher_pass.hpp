// The voucher pass: every active voucher judged against the authorized set and the neighbour
// table, billed a minute on billing passes while its device is there, paused when it left
// with time to spare, expired when its validity or minutes ran out; paused vouchers past
// their validity and stale pending ones expired too.
//
// A pass reads the rows, then takes its snapshots (the portal adds a voucher's MAC before it
// commits it active, so a voucher read as active is already in the set read after it), then
// decides, refreshes the present devices, writes in short transactions of a bounded number of
// rows, and acts on the transitions that took.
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

struct VoucherRow {
  std::string code;
  std::string mac;  // lower-cased and trimmed; may be empty
  std::optional<std::string> client_ip;
  std::int64_t minutes_total = 0;
  std::int64_t minutes_used = 0;
  std::int64_t expires_at = 0;
};

struct VoucherRows {
  std::vector<VoucherRow> active;
  std::vector<VoucherRow> paused;
  std::vector<VoucherRow> pending;  // only those past their shelf deadline
};
VoucherRows read_voucher_rows(SQLite::Database& conn, std::int64_t now);

// The rule that decides an active voucher, in order: 1 validity over, 2 minutes used up,
// 3 no MAC, 4 present, 5 and 6 in the neighbour table but not in the set with and without
// time left, 7 in the set only, 8 and 9 in neither with and without time left; or LEFT_ALONE
// when either snapshot could not be read and none of 1-3 applies. Time left: minutes remain
// and more than 60 s of validity.
int decide_voucher(const VoucherRow& row, const std::optional<std::set<std::string>>& authorized,
                   const std::optional<std::set<std::string>>& present, std::int64_t now);

enum class Sweep { active, paused, pending };

struct VoucherDecision {
  const VoucherRow* row = nullptr;
  Sweep sweep = Sweep::active;
  int rule = 0;  // of an active voucher
};

struct VoucherPlan {
  std::int64_t now = 0;
  // The stamp of an unfinished billing this pass finishes instead of billing anew.
  std::optional<std::int64_t> owed;
  bool bills = false;  // writes holds billing
  std::vector<VoucherDecision> writes;     // transitions and billing, in row order
  std::vector<const VoucherRow*> present;  // rule 4: refreshed on every pass
};
// Logs rule 3's warning for each voucher without a MAC. Present vouchers are billed when bill
// is set or a billing is owed.
VoucherPlan plan_vouchers(const VoucherRows& rows, const Snapshots& snapshots, std::int64_t now,
                          bool bill, std::optional<std::int64_t> owed = std::nullopt);

struct VoucherOutcome {
  std::vector<bool> took;  // per plan.writes: whether its conditional update changed the row
  std::optional<StillActive> still;  // none when no write that took ended a session
  // The read of it failed: the pass stands its own reading in for it (pass_reading.hpp).
  bool still_unread = false;
  // The piece that stopped the writes: raised once the pieces before it have had their effects.
  std::exception_ptr failure;
};
// Conditional updates, in pieces (pieces.hpp): each repeats the status the row was decided
// from and the deciding condition, so a row another writer revoked, extended or resumed
// meanwhile keeps the other writer's values.
VoucherOutcome write_vouchers(SQLite::Database& conn, const VoucherPlan& plan);

// The present devices refreshed for window_s (see refresh_present), with a line for each
// refresh that failed.
void refresh_vouchers(SQLite::Database& conn, const VoucherPlan& plan, std::int64_t window_s,
                      RefreshMark& mark);

// Logs the transitions that took, applies their effects, and logs the summary when anything
// changed.
void finish_vouchers(const VoucherPlan& plan, const VoucherOutcome& outcome,
                     const Snapshots& snapshots);

class PassReading;
// One pass (`tick`) on the loop pass's reading: present devices refreshed for window_s first
// (noted in mark), then a minute billed when bill is set, or the minute an unfinished billing
// owes. Database errors reach the caller with the pieces before the failing one written and
// their effects applied; a refresh made before the error stays.
void tick(bool bill, std::int64_t window_s, RefreshMark& mark, PassReading& reading);
// The same on a reading of its own, for a caller that schedules no passes.
void tick(bool bill, std::int64_t window_s);

}  // namespace taluvex::session
