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

std::int64_t remaining_minutes(const VoucherRow& r) {
  return std::max<std::int64_t>(r.minutes_total - r.minutes_used, 0);
}

VoucherRow row_from(SQLite::Statement& q, bool with_minutes) {
  VoucherRow r;
  r.code = q.getColumn("code").getString();
  r.mac = mac::folded(q.getColumn("mac").getString());
  if (!q.getColumn("client_ip").isNull()) r.client_ip = q.getColumn("client_ip").getString();
  r.expires_at = q.getColumn("expires_at").getInt64();
  if (with_minutes) {
    r.minutes_total = q.getColumn("minutes_total").getInt64();
    r.minutes_used = q.getColumn("minutes_used").getInt64();
  }
  return r;
}

bool update(Updater& updater, const VoucherDecision& d, const VoucherPlan& plan) {
  const std::string& code = d.row->code;
  const std::int64_t now = plan.now;
  if (d.sweep == Sweep::paused) return voucher_life::expire_paused(updater, code, now);
  if (d.sweep == Sweep::pending) return voucher_life::expire_pending(updater, code, now);
  switch (d.rule) {
    case 1:
      return voucher_life::expire_past_validity(updater, code, now);
    case 2:
      return voucher_life::expire_used_up(updater, code);
    case 4:
      return plan.owed ? voucher_life::bill_owed_minute(updater, code, *plan.owed)
                       : voucher_life::bill_minute(updater, code, now);
    case 5:
    case 8:
      return voucher_life::pause_departed(updater, code, now);
    default:  // 6 and 9
      return voucher_life::expire_no_time_left(updater, code, now + PAUSE_MARGIN_S);
  }
}

// The log line and counter of an active voucher's transition that took.
void took_active(const VoucherRow& r, int rule, Counters& c) {
  switch (rule) {
    case 1:
      ++c.active_to_expired_validity;
      logger()->info("voucher {} expired: validity timeout", r.code);
      break;
    case 2:
      ++c.active_to_expired_usage;
      logger()->info("voucher {} expired: usage exhausted ({}/{} min)", r.code, r.minutes_used,
                     r.minutes_total);
      break;
    case 4:
      ++c.active_incremented;
      break;
    case 5:
      ++c.active_to_paused;
      logger()->info("voucher {} → paused (nft expired but MAC still in ARP, {} min preserved)",
                     r.code, remaining_minutes(r));
      break;
    case 6:
      ++c.active_to_expired_usage;
      logger()->info("voucher {} expired: no time left at refresh miss", r.code);
      break;
    case 8:
      ++c.active_to_paused;
      logger()->info("voucher {} → paused (silent disconnect, {} min preserved)", r.code,
                     remaining_minutes(r));
      break;
    default:  // 9
      ++c.active_to_expired_usage;
      logger()->info("voucher {} expired: silent disconnect with no time left", r.code);
      break;
  }
}

// The ending a decision that took brings its voucher's session, whether its MAC leaves the set
// with its shaping (a device no longer in the set keeps it); none for a bill, a pause or a stale
// pending row. The writes read what is still active only when some decision ends a session.
std::optional<bool> ending(const VoucherDecision& d) {
  if (d.sweep != Sweep::active) return d.sweep == Sweep::paused ? std::optional(true) : std::nullopt;
  switch (d.rule) {
    case 1:
    case 2:
      return true;
    case 4:
    case 5:
    case 8:
      return std::nullopt;
    default:  // 6 and 9
      return false;
  }
}

// A pause the pass decides finds the device out of the set already: only its connections end,
// which the forward chain would otherwise pass on unbilled.
bool pauses(const VoucherDecision& d) {
  return d.sweep == Sweep::active && (d.rule == 5 || d.rule == 8);
}

// Whether a decision that took ends a session: the writes read what is still active then.
bool ends(const VoucherDecision& d) { return ending(d).has_value() || pauses(d); }

// The set as the pass leaves it, counted from the pass's own reading: less the MACs its
// expiries took out, those no active session still holds.
std::size_t authorized_after(const Snapshots& snapshots, const std::vector<Expiry>& expiries,
                             const std::optional<StillActive>& still) {
  if (!snapshots.authorized) return 0;
  std::set<std::string> gone;
  for (const Expiry& e : expiries) {
    if (e.remove_mac && snapshots.authorized->contains(e.mac) && still &&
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
  while (active.executeStep()) rows.active.push_back(row_from(active, true));
  SQLite::Statement paused(conn,
                           "SELECT code, mac, client_ip, expires_at FROM vouchers "
                           "WHERE status='paused' AND expires_at <= ?");
  paused.bind(1, static_cast<std::int64_t>(now));
  while (paused.executeStep()) rows.paused.push_back(row_from(paused, false));
  SQLite::Statement pending(conn,
                            "SELECT code, mac, client_ip, expires_at FROM vouchers "
                            "WHERE status='pending' AND expires_at < ?");
  pending.bind(1, static_cast<std::int64_t>(now));
  while (pending.executeStep()) rows.pending.push_back(row_from(pending, false));
  return rows;
}

int decide_voucher(const VoucherRow& row, const std::optional<std::set<std::string>>& authorized,
                   const std::optional<std::set<std::string>>& present, std::int64_t now) {
  if (now >= row.expires_at) return 1;
  if (row.minutes_used >= row.minutes_total) return 2;
  if (row.mac.empty()) return 3;
  if (!authorized || !present) return LEFT_ALONE;
  const bool in_set = authorized->contains(row.mac);
  const bool in_neighbours = present->contains(row.mac);
  const bool time_left = remaining_minutes(row) > 0 && row.expires_at > now + PAUSE_MARGIN_S;
  if (in_set && in_neighbours) return 4;
  if (in_neighbours) return time_left ? 5 : 6;
  if (in_set) return 7;
  return time_left ? 8 : 9;
}

VoucherPlan plan_vouchers(const VoucherRows& rows, const Snapshots& snapshots, std::int64_t now,
                          bool bill, std::optional<std::int64_t> owed) {
  VoucherPlan plan;
  plan.now = now;
  plan.owed = owed;
  bill = bill || owed;
  for (const VoucherRow& row : rows.active) {
    const int rule =
        decide_voucher(row, snapshots.authorized, snapshots.neighbours.present_macs(), now);
    if (rule == 3) {
      logger()->warn("voucher {} is active but has no MAC; leaving alone", row.code);
      continue;
    }
    if (rule == 4) {
      plan.present.push_back(&row);
      if (bill) {
        plan.writes.push_back({&row, Sweep::active, rule});
        plan.bills = true;
      }
    } else if (rule != 7 && rule != LEFT_ALONE) {
      plan.writes.push_back({&row, Sweep::active, rule});
    }
  }
  for (const VoucherRow& row : rows.paused) plan.writes.push_back({&row, Sweep::paused, 0});
  for (const VoucherRow& row : rows.pending) plan.writes.push_back({&row, Sweep::pending, 0});
  return plan;
}

VoucherOutcome write_vouchers(SQLite::Database& conn, const VoucherPlan& plan) {
  std::optional<PieceWrites> written = write_decisions(
      conn, plan.writes, VOUCHER_BILLING, plan.bills, plan.owed, plan.now,
      [&](Updater& updater, std::size_t i) { return update(updater, plan.writes[i], plan); },
      ends);
  if (!written) return {};
  return {std::move(written->took), std::move(written->still), written->still_unread,
          written->failure};
}

void refresh_vouchers(SQLite::Database& conn, const VoucherPlan& plan, std::int64_t window_s,
                      RefreshMark& mark) {
  std::vector<std::string> macs;
  macs.reserve(plan.present.size());
  for (const VoucherRow* r : plan.present) macs.push_back(r->mac);
  const auto failures = refresh_present(conn, macs, window_s, mark);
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
    if (const std::optional<bool> remove_mac = ending(d)) {
      expiries.push_back({r.mac, r.client_ip, *remove_mac});
    } else if (pauses(d)) {
      expiries.push_back({r.mac, r.client_ip, false, false});
    }
  }
  if (outcome.still) apply_expiries(expiries, *outcome.still, snapshots.neighbours);
  if (!c.any()) return;
  logger()->info(
      "tick: active_incremented={}  active→paused={}  active→expired(validity={}, usage={})  "
      "paused→expired={}  pending→expired={}  authorized_now={}",
      c.active_incremented, c.active_to_paused, c.active_to_expired_validity,
      c.active_to_expired_usage, c.paused_to_expired, c.pending_to_expired,
      authorized_after(snapshots, expiries, outcome.still));
}

void tick(bool bill, std::int64_t window_s, RefreshMark& mark, PassReading& reading) {
  std::optional<SQLite::Database> conn;
  try {
    conn.emplace(db::open_db(false));
  } catch (const std::exception& e) {
    logger()->error("db open failed: {}", e.what());
    return;
  }
  const Reading& r = reading.get(*conn);
  const VoucherPlan plan =
      plan_vouchers(r.vouchers, r.snapshots, r.now, bill, VOUCHER_BILLING.unfinished());
  refresh_vouchers(*conn, plan, window_s, mark);
  VoucherOutcome outcome = write_vouchers(*conn, plan);
  conn.reset();
  if (outcome.still_unread) outcome.still = active_at_reading(r, plan.writes, outcome.took, ends);
  finish_vouchers(plan, outcome, r.snapshots);
  retry_owed_endings();
  if (outcome.failure) std::rethrow_exception(outcome.failure);
}

void tick(bool bill, std::int64_t window_s) {
  RefreshMark unused;
  PassReading reading;
  tick(bill, window_s, unused, reading);
}

}  // namespace taluvex::session
