/*
 * Runs one pass over the vouchers: rows are read, judged into a plan, written back, and only the
 * writes that took are logged, counted and given their effects on the device. The plan holds
 * pointers into the rows it was made from, so the reading has to stay alive and unchanged until
 * the pass is finished. The outcome is matched to the plan by index, entry i of took belonging to
 * entry i of writes. Deciding touches neither database nor network, which leaves tick to keep the
 * order: reading, refresh, plan, write, then effects with the connection closed.
 */
#include "session/voucher_pass.hpp"

#include <algorithm>

#include "common/access/voucher_life.hpp"
#include "common/base/db.hpp"
#include "common/base/mac.hpp"
#include "session/logger.hpp"
#include "session/pass_reading.hpp"
#include "session/pieces.hpp"

namespace taluvex::session {

namespace {

// More than this much validity must remain for a departed device to be paused, not expired.
constexpr std::int64_t PAUSE_MARGIN_S = 60;

// Tallies of the transitions and bills that took, for the summary line of one pass. Lapsed or gone
// vouchers with no time left count under usage, even when it was the validity margin that decided.
struct Counters {
  int active_incremented = 0;
  int active_to_paused = 0;
  int active_to_expired_validity = 0;
  int active_to_expired_usage = 0;
  int paused_to_expired = 0;
  int pending_to_expired = 0;

  bool any() const {
    return active_incremented || active_to_paused || active_to_expired_validity ||
           active_to_expired_usage || paused_to_expired || pending_to_expired;
  }
};

// Clamped at zero: 60 minutes bought and 75 used give 0, not -15.
std::int64_t remaining_minutes(const VoucherRow& r) {
  return std::max<std::int64_t>(r.minutes_total - r.minutes_used, 0);
}

// A paused or pending row: its minutes play no part.
VoucherRow row_from(SQLite::Statement& q) {
  VoucherRow r;
  r.code = q.getColumn("code").getString();
  // Folded here because the MAC is later looked up by exact string in the authorized set, the
  // neighbour table and the refresh failures.
  r.mac = mac::folded(q.getColumn("mac").getString());
  if (!q.getColumn("client_ip").isNull()) r.client_ip = q.getColumn("client_ip").getString();
  r.expires_at = q.getColumn("expires_at").getInt64();
  return r;
}

// Builds on row_from and adds the two minute columns, which only the query for active vouchers
// selects; the other two queries have to stay with row_from.
VoucherRow active_row_from(SQLite::Statement& q) {
  VoucherRow r = row_from(q);
  r.minutes_total = q.getColumn("minutes_total").getInt64();
  r.minutes_used = q.getColumn("minutes_used").getInt64();
  return r;
}

// Writes one decision and returns whether the row changed. The sweep is tested before the rule,
// since paused and pending decisions keep the default rule left_alone and would otherwise end in
// the switch's default branch.
bool update(Updater& updater, const VoucherDecision& d, const VoucherPlan& plan) {
  const std::string& code = d.row->code;
  const std::int64_t now = plan.now;
  if (d.sweep == Sweep::paused) return voucher_life::expire_paused(updater, code, now);
  if (d.sweep == Sweep::pending) return voucher_life::expire_pending(updater, code, now);
  switch (d.rule) {
    case VoucherRule::validity_over:
      return voucher_life::expire_past_validity(updater, code, now);
    case VoucherRule::minutes_used_up:
      return voucher_life::expire_used_up(updater, code);
    case VoucherRule::present:
      // An owed billing is finished under its own stamp, not under this pass's now.
      return plan.owed ? voucher_life::bill_owed_minute(updater, code, *plan.owed)
                       : voucher_life::bill_minute(updater, code, now);
    case VoucherRule::lapsed_time_left:
    case VoucherRule::gone_time_left:
      return voucher_life::pause_departed(updater, code, now);
    default:  // lapsed or gone with no time left: the plan writes no other rule
      // The limit handed over is the one decide_voucher used: validity up to now + 60 s counts as
      // no time left.
      return voucher_life::expire_no_time_left(updater, code, now + PAUSE_MARGIN_S);
  }
}

// The log line and counter of an active voucher's transition that took.
void took_active(const VoucherRow& r, VoucherRule rule, Counters& c) {
  // The minutes logged are those of the row as the pass read it, before any write.
  switch (rule) {
    case VoucherRule::validity_over:
      ++c.active_to_expired_validity;
      logger()->info("voucher {} expired: validity timeout", r.code);
      break;
    case VoucherRule::minutes_used_up:
      ++c.active_to_expired_usage;
      logger()->info("voucher {} expired: usage exhausted ({}/{} min)", r.code, r.minutes_used,
                     r.minutes_total);
      break;
    case VoucherRule::present:
      ++c.active_incremented;
      break;
    case VoucherRule::lapsed_time_left:
      ++c.active_to_paused;
      logger()->info("voucher {} → paused (nft expired but MAC still in ARP, {} min preserved)",
                     r.code, remaining_minutes(r));
      break;
    case VoucherRule::lapsed_no_time_left:
      ++c.active_to_expired_usage;
      logger()->info("voucher {} expired: no time left at refresh miss", r.code);
      break;
    case VoucherRule::gone_time_left:
      ++c.active_to_paused;
      logger()->info("voucher {} → paused (silent disconnect, {} min preserved)", r.code,
                     remaining_minutes(r));
      break;
    default:  // gone with no time left
      ++c.active_to_expired_usage;
      logger()->info("voucher {} expired: silent disconnect with no time left", r.code);
      break;
  }
}

// What a decision that took does to its voucher's device. A lapsed or gone device is out of the
// set already: an expiry takes only its shaping, a pause only its connections, which the forward
// chain would otherwise pass on unbilled.
Ending ending(const VoucherDecision& d) {
  // The sweeps come first here too, as their rule is only the default. A pending voucher's expiry
  // has no effect on a device.
  if (d.sweep == Sweep::paused) return Ending::leaves_set;
  if (d.sweep == Sweep::pending) return Ending::none;
  switch (d.rule) {
    case VoucherRule::validity_over:
    case VoucherRule::minutes_used_up:
      return Ending::leaves_set;
    case VoucherRule::lapsed_no_time_left:
    case VoucherRule::gone_no_time_left:
      return Ending::out_of_set;
    case VoucherRule::lapsed_time_left:
    case VoucherRule::gone_time_left:
      return Ending::pause;
    default:  // a bill; the plan writes no other rule
      return Ending::none;
  }
}

// Whether a decision that took ends a session: the writes read what is still active then.
bool ends(const VoucherDecision& d) { return ending(d) != Ending::none; }

// The set as the pass leaves it, counted from the pass's own reading: less the MACs its
// expiries took out, those no active session still holds.
std::size_t authorized_after(const Snapshots& snapshots, const std::vector<Expiry>& expiries,
                             const std::optional<StillActive>& still) {
  // A set that could not be read is reported as 0 in the summary line.
  if (!snapshots.authorized) return 0;
  // A set, so that two vouchers expiring on one MAC take it off once: 5 authorized become 4, not
  // 3.
  std::set<std::string> gone;
  for (const Expiry& e : expiries) {
    // Requiring the MAC to be in the reading keeps the subtraction below from going under zero.
    // Without an answer on who is still active, nothing is subtracted.
    if (e.ending == Ending::leaves_set && snapshots.authorized->contains(e.mac) && still &&
        !still->macs.contains(e.mac)) {
      gone.insert(e.mac);
    }
  }
  return snapshots.authorized->size() - gone.size();
}

}  // namespace

VoucherRows read_voucher_rows(SQLite::Database& conn, std::int64_t now) {
  VoucherRows rows;
  SQLite::Statement active(conn,
                           "SELECT code, mac, client_ip, minutes_total, minutes_used, expires_at "
                           "FROM vouchers WHERE status='active'");
  while (active.executeStep()) rows.active.push_back(active_row_from(active));
  // At expires_at == now a paused voucher is already due, matching the test for active ones in
  // decide_voucher; a pending one, compared with < below, is due a second later.
  SQLite::Statement paused(conn,
                           "SELECT code, mac, client_ip, expires_at FROM vouchers "
                           "WHERE status='paused' AND expires_at <= ?");
  paused.bind(1, static_cast<std::int64_t>(now));
  while (paused.executeStep()) rows.paused.push_back(row_from(paused));
  SQLite::Statement pending(conn,
                            "SELECT code, mac, client_ip, expires_at FROM vouchers "
                            "WHERE status='pending' AND expires_at < ?");
  pending.bind(1, static_cast<std::int64_t>(now));
  while (pending.executeStep()) rows.pending.push_back(row_from(pending));
  return rows;
}

std::optional<std::int64_t> last_voucher_billing(SQLite::Database& conn) {
  SQLite::Statement q(conn, "SELECT MAX(billed_at) FROM vouchers");
  // MAX without GROUP BY yields one row even for an empty table; its value is then NULL, as it is
  // when no voucher was billed yet.
  if (!q.executeStep()) return std::nullopt;
  return db::optional_int(q.getColumn(0));
}

// The order of the tests is the rule: validity and minutes need no snapshot, so these expiries go
// on even when the set or the neighbour table could not be read.
VoucherRule decide_voucher(const VoucherRow& row,
                           const std::optional<std::set<std::string>>& authorized,
                           const std::optional<std::set<std::string>>& present, std::int64_t now) {
  if (now >= row.expires_at) return VoucherRule::validity_over;
  if (row.minutes_used >= row.minutes_total) return VoucherRule::minutes_used_up;
  if (row.mac.empty()) return VoucherRule::no_mac;
  // An unread snapshot is not an empty one: taking it for empty would pause or expire vouchers
  // whose devices are still there.
  if (!authorized || !present) return VoucherRule::left_alone;
  const bool in_set = authorized->contains(row.mac);
  const bool in_neighbours = present->contains(row.mac);
  // With now = 1000, a voucher expiring at 1060 has no time left and one expiring at 1061 has.
  // Minutes do remain for a row that got past the used-up test above, so the margin decides.
  const bool time_left = remaining_minutes(row) > 0 && row.expires_at > now + PAUSE_MARGIN_S;
  if (in_set && in_neighbours) return VoucherRule::present;
  if (in_neighbours) {
    return time_left ? VoucherRule::lapsed_time_left : VoucherRule::lapsed_no_time_left;
  }
  if (in_set) return VoucherRule::in_set_only;
  return time_left ? VoucherRule::gone_time_left : VoucherRule::gone_no_time_left;
}

// Keeps the addresses of the rows passed in, so rows must outlive the returned plan.
VoucherPlan plan_vouchers(const VoucherRows& rows, const Snapshots& snapshots, std::int64_t now,
                          PassKind kind, std::optional<std::int64_t> owed) {
  VoucherPlan plan;
  plan.now = now;
  plan.owed = owed;
  // Set even when no voucher is present, so that the write step still learns that an owed billing
  // is to be finished.
  if (owed) plan.billing = Billing::owed;
  const bool bill = kind == PassKind::billing || owed;
  for (const VoucherRow& row : rows.active) {
    const VoucherRule rule =
        decide_voucher(row, snapshots.authorized, snapshots.neighbours.present_macs(), now);
    switch (rule) {
      case VoucherRule::no_mac:
        logger()->warn("voucher {} is active but has no MAC; leaving alone", row.code);
        break;
      case VoucherRule::present:
        // Noted on plain passes as well, while the write below is added only when a minute is to
        // be charged.
        plan.present.push_back(&row);
        if (bill) {
          plan.writes.push_back({.row = &row, .sweep = Sweep::active, .rule = rule});
          // Stays none on a billing pass that finds no present voucher, as there is nothing to
          // charge.
          if (!owed) plan.billing = Billing::own;
        }
        break;
      case VoucherRule::in_set_only:  // its element runs out by itself
      case VoucherRule::left_alone:
        break;
      // The expiries and pauses, written on plain passes as well as billing ones.
      default:
        plan.writes.push_back({.row = &row, .sweep = Sweep::active, .rule = rule});
    }
  }
  for (const VoucherRow& row : rows.paused) {
    plan.writes.push_back({.row = &row, .sweep = Sweep::paused});
  }
  for (const VoucherRow& row : rows.pending) {
    plan.writes.push_back({.row = &row, .sweep = Sweep::pending});
  }
  return plan;
}

VoucherOutcome write_vouchers(SQLite::Database& conn, const VoucherPlan& plan) {
  // The callback gets an index into plan.writes, and ends tells which of the decisions that took
  // call for the read of who is still active.
  std::optional<PieceWrites> written = write_decisions(
      conn, plan.writes, VOUCHER_BILLING, plan.billing, plan.now,
      [&](Updater& updater, std::size_t i) { return update(updater, plan.writes[i], plan); }, ends);
  // An empty outcome has no took entries, so finish_vouchers logs and applies nothing for it.
  if (!written) return {};
  return VoucherOutcome{.took = std::move(written->took),
                        .still = std::move(written->still),
                        .still_unread = written->still_unread,
                        .failure = written->failure};
}

void log_refresh_failures(const VoucherPlan& plan,
                          const std::map<std::string, std::string>& failures) {
  if (failures.empty()) return;
  // Goes by voucher, not by failure, so each line can name the code; vouchers sharing a MAC get a
  // line each.
  for (const VoucherRow* r : plan.present) {
    const auto it = failures.find(r->mac);
    if (it == failures.end()) continue;
    logger()->warn("nft refresh failed for {} (code={}): {}", r->mac, r->code, it->second);
  }
}

void finish_vouchers(const VoucherPlan& plan, const VoucherOutcome& outcome,
                     const Snapshots& snapshots) {
  Counters c;
  std::vector<Expiry> expiries;
  for (std::size_t i = 0; i < outcome.took.size(); ++i) {
    if (!outcome.took[i]) continue;
    const VoucherDecision& d = plan.writes[i];
    const VoucherRow& r = *d.row;
    if (d.sweep == Sweep::paused) {
      ++c.paused_to_expired;
      logger()->info("voucher {} expired: validity timeout while paused", r.code);
    } else if (d.sweep == Sweep::pending) {
      ++c.pending_to_expired;
      logger()->info("voucher {} expired: stale pending cleanup", r.code);
    } else {
      took_active(r, d.rule, c);
    }
    // Bills and pending expiries end no session and are left out of the list.
    if (const Ending e = ending(d); e != Ending::none) {
      expiries.push_back({.mac = r.mac, .client_ip = r.client_ip, .ending = e});
    }
  }
  // The effects need to know who is still active, since another session may hold the same MAC.
  if (outcome.still) apply_expiries(expiries, *outcome.still, snapshots.neighbours);
  if (!c.any()) return;
  logger()->info(
      "tick: active_incremented={}  active→paused={}  active→expired(validity={}, usage={})  "
      "paused→expired={}  pending→expired={}  authorized_now={}",
      c.active_incremented, c.active_to_paused, c.active_to_expired_validity,
      c.active_to_expired_usage, c.paused_to_expired, c.pending_to_expired,
      authorized_after(snapshots, expiries, outcome.still));
}

void tick(PassKind kind, std::int64_t window_s, RefreshMark& mark, PassReading& reading) {
  // Optional, so that the connection can be closed before the function ends.
  std::optional<SQLite::Database> conn;
  try {
    conn.emplace(db::open_db(false));
  } catch (const std::exception& e) {
    logger()->error("db open failed: {}", e.what());
    // A database that does not open skips the whole pass without an exception, unlike errors
    // further down, which reach the caller.
    return;
  }
  const Reading& r = reading.get(*conn);
  const std::map<std::string, std::string>& refresh_failures =
      reading.refresh(*conn, window_s, mark).vouchers;
  const VoucherPlan plan =
      plan_vouchers(r.vouchers, r.snapshots, r.now, kind, VOUCHER_BILLING.unfinished());
  // Logged only after planning, because the failures are keyed by MAC and the plan supplies the
  // voucher codes.
  log_refresh_failures(plan, refresh_failures);
  VoucherOutcome outcome = write_vouchers(*conn, plan);
  // Closed before the effects, so the connection is not held open while they run.
  conn.reset();
  // When the read after the writes failed, the pass's own reading is used, corrected by the
  // decisions that took.
  if (outcome.still_unread) outcome.still = active_at_reading(r, plan.writes, outcome.took, ends);
  finish_vouchers(plan, outcome, r.snapshots);
  retry_owed_endings();
  // Raised last: the pieces written before the failing one have had their effects by now, and the
  // owed endings have been retried.
  if (outcome.failure) std::rethrow_exception(outcome.failure);
}

// The mark is thrown away with the call, so nothing about this refresh carries over to a later
// pass.
void tick(PassKind kind, std::int64_t window_s) {
  RefreshMark unused;
  PassReading reading;
  tick(kind, window_s, unused, reading);
}

}  // namespace taluvex::session
