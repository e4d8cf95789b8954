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
#include <map>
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

// The stamp of the latest billing of any voucher (billed_at): the billing passes' own stamp, which
// the grants' charge on every pass does not move. None when no voucher was billed yet. A failed
// read throws.
std::optional<std::int64_t> last_voucher_billing(SQLite::Database& conn);

// What a pass does with an active voucher, tried in this order: its validity over, its minutes
// used up, no MAC; then, when either snapshot could not be read, left alone; then present (in
// the set and the neighbour table), lapsed (in the neighbour table only), in the set only, gone
// (in neither). A lapsed or gone device is paused while it has time left (minutes remain and
// more than 60 s of validity), otherwise expired.
enum class VoucherRule {
  validity_over,
  minutes_used_up,
  no_mac,
  left_alone,
  present,
  lapsed_time_left,
  lapsed_no_time_left,
  in_set_only,
  gone_time_left,
  gone_no_time_left,
};
VoucherRule decide_voucher(const VoucherRow& row,
                           const std::optional<std::set<std::string>>& authorized,
                           const std::optional<std::set<std::string>>& present, std::int64_t now);

enum class Sweep { active, paused, pending };

struct VoucherDecision {
  const VoucherRow* row = nullptr;
  Sweep sweep = Sweep::active;
  VoucherRule rule = VoucherRule::left_alone;  // of an active voucher
};

// Whether a pass charges the present vouchers their minute: only the passes a billing interval
// apart do.
enum class PassKind { plain, billing };

struct VoucherPlan {
  std::int64_t now = 0;
  // The stamp of an unfinished billing this pass finishes instead of billing anew.
  std::optional<std::int64_t> owed;
  Billing billing = Billing::none;         // the billing writes holds, or the owed one it finishes
  std::vector<VoucherDecision> writes;     // transitions and billing, in row order
  std::vector<const VoucherRow*> present;  // refreshed on every pass
};
// Logs the warning for each voucher without a MAC. Present vouchers are billed on a billing
// pass or when a billing is owed.
VoucherPlan plan_vouchers(const VoucherRows& rows, const Snapshots& snapshots, std::int64_t now,
                          PassKind kind, std::optional<std::int64_t> owed = std::nullopt);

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

// The lines for the present devices whose refresh failed (failures by MAC, as
// PassReading::refresh answers them).
void log_refresh_failures(const VoucherPlan& plan,
                          const std::map<std::string, std::string>& failures);

// Logs the transitions that took, applies their effects, and logs the summary when anything
// changed.
void finish_vouchers(const VoucherPlan& plan, const VoucherOutcome& outcome,
                     const Snapshots& snapshots);

class PassReading;
// One pass (`tick`) on the loop pass's reading: the present devices refreshed for window_s
// first (PassReading::refresh, noted in mark), then a minute billed on a billing pass, or the
// minute an unfinished billing owes. Database errors reach the caller with the pieces before
// the failing one written and their effects applied; a refresh made before the error stays.
void tick(PassKind kind, std::int64_t window_s, RefreshMark& mark, PassReading& reading);
// The same on a reading of its own, for a caller that schedules no passes.
void tick(PassKind kind, std::int64_t window_s);

}  // namespace taluvex::session
