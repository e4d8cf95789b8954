/*
 * Takes one pass over the guest grants: bills those present, pauses or expires those that ended.
 * tick_grants drives it: rows and snapshots come from the pass's reading, plan_grants turns them
 * into decisions through decide_grant, write_grants carries these out, and finish_grants logs,
 * counts and applies device effects only for the decisions that took. Decisions hold pointers into
 * the reading's rows, so the reading has to outlive the plan. A row may change between its reading
 * and its write, so each update tests the status again.
 */
#include "session/grant_pass.hpp"

#include <algorithm>

#include "common/base/db.hpp"
#include "common/base/mac.hpp"
#include "session/logger.hpp"
#include "session/pass_reading.hpp"
#include "session/pieces.hpp"

namespace taluvex::session {

namespace {

// This update and the next repeat their test on the stored row, so a grant whose deadline was
// moved or whose allowance was raised after the reading matches nothing and stays active.
constexpr const char* EXPIRE_VALIDITY =
    "UPDATE guest_grants SET status='expired', updated_at=? WHERE id=? AND status='active' "
    "AND expires_at IS NOT NULL AND expires_at <= ?";
constexpr const char* EXPIRE_LIMIT =
    "UPDATE guest_grants SET status='expired', updated_at=? WHERE id=? AND status='active' "
    "AND limit_uptime_s > 0 AND used_s >= limit_uptime_s";
// The last parameter is now plus PAUSE_MARGIN_S, the bound time_left uses. With plain now, a gone
// grant 30 s before its deadline would be neither paused nor expired and would stay active.
constexpr const char* EXPIRE_NO_TIME_LEFT =
    "UPDATE guest_grants SET status='expired', updated_at=? WHERE id=? AND status='active' "
    "AND ((limit_uptime_s > 0 AND used_s >= limit_uptime_s) "
    "OR (expires_at IS NOT NULL AND expires_at <= ?))";
// Adds to the stored used_s instead of writing a total worked out from the reading, so a change
// made to it in between is kept.
constexpr const char* BILL =
    "UPDATE guest_grants SET used_s = used_s + ?, last_seen_at=?, billed_at=?, updated_at=? "
    "WHERE id=? AND status='active'";
// An unfinished billing's seconds, for a grant that billing did not stamp. last_seen_at is
// rewritten by an activation or a reconnect; only billed_at says which billing a row was
// stamped by. A row billed before billed_at existed has only its last_seen_at.
constexpr const char* BILL_OWED =
    "UPDATE guest_grants SET used_s = used_s + ?, last_seen_at=?, billed_at=?, updated_at=? "
    "WHERE id=? AND status='active' AND COALESCE(billed_at, last_seen_at) IS NOT ?";
// Leaves used_s and billed_at alone: the seconds since the last billing are not charged on a
// disconnect.
constexpr const char* PAUSE =
    "UPDATE guest_grants SET status='paused', last_seen_at=?, updated_at=? "
    "WHERE id=? AND status='active'";
// Binds the status that was read, idle or paused, so a grant activated since then is not expired
// by this write.
constexpr const char* EXPIRE_LAPSED =
    "UPDATE guest_grants SET status='expired', updated_at=? WHERE id=? AND status=? "
    "AND expires_at IS NOT NULL AND expires_at <= ?";

// The bound is exclusive: at now=1000 a deadline of 1060 counts as no time left, one of 1061 as
// time left.
constexpr std::int64_t PAUSE_MARGIN_S = 60;

struct Counters {
  int billed = 0;
  int to_paused = 0;
  int to_expired = 0;
};

// Looks the columns up by name, so both SELECTs in read_grant_rows must list every one of them.
// The MAC is folded because decide_grant looks it up in the snapshot sets by exact match.
GrantRow row_from(SQLite::Statement& q) {
  GrantRow r;
  r.id = q.getColumn("id").getInt64();
  r.vlan = q.getColumn("vlan").getInt64();
  r.name = q.getColumn("name").getString();
  r.mac = mac::folded(q.getColumn("mac").getString());
  r.client_ip = q.getColumn("client_ip").getString();
  r.limit = q.getColumn("limit_uptime_s").getInt64();
  r.used = q.getColumn("used_s").getInt64();
  r.expires_at = db::optional_int(q.getColumn("expires_at"));
  r.status = q.getColumn("status").getString();
  r.billed_at = db::optional_int(q.getColumn("billed_at"));
  return r;
}

bool time_left(const GrantRow& r, std::int64_t now) {
  return (r.limit <= 0 || r.used < r.limit) &&
         (!r.expires_at || *r.expires_at > now + PAUSE_MARGIN_S);
}

// The seconds a present grant is billed by the billing stamped at stamp (GrantCharge). A stamp
// of its last billing after this one (the wall clock was set back) bills nothing.
std::int64_t charged_s(const GrantRow& r, const GrantPlan& plan, std::int64_t stamp) {
  if (plan.charge == GrantCharge::interval || !r.billed_at) return plan.elapsed_s;
  // With elapsed_s=30 and a stamp of 1000, a billed_at of 988 bills 12 s, 900 bills 30 s and 1010
  // bills 0. elapsed_s must not be negative, as std::clamp needs its bounds in order.
  return std::clamp<std::int64_t>(stamp - *r.billed_at, 0, plan.elapsed_s);
}

bool update(Updater& updater, const GrantDecision& d, const GrantPlan& plan) {
  const GrantRow& r = *d.row;
  const std::int64_t now = plan.now;
  // Tested before the rule: a lapsed decision keeps the default rule left_alone, which the switch
  // would send to its last branch.
  if (d.sweep == GrantSweep::lapsed) return updater(EXPIRE_LAPSED, now, r.id, r.status, now);
  switch (d.rule) {
    case GrantCase::validity_over:
      return updater(EXPIRE_VALIDITY, now, r.id, now);
    case GrantCase::allowance_used_up:
      return updater(EXPIRE_LIMIT, now, r.id);
    case GrantCase::present:
      // An owed billing writes its own stamp to last_seen_at and billed_at; only updated_at gets
      // now. The last parameter leaves out rows already carrying that stamp, so finishing it again
      // does not charge them twice. A row with neither time set is charged, since IS NOT takes
      // NULL as different from the stamp.
      return plan.owed ? updater(BILL_OWED, charged_s(r, plan, *plan.owed), *plan.owed,
                                 *plan.owed, now, r.id, *plan.owed)
                       : updater(BILL, charged_s(r, plan, now), now, now, now, r.id);
    case GrantCase::gone_time_left:
      return updater(PAUSE, now, now, r.id);
    default:  // gone with no time left: the plan writes no other case
      return updater(EXPIRE_NO_TIME_LEFT, now, r.id, now + PAUSE_MARGIN_S);
  }
}

// Runs only for decisions that took. The used seconds it logs are those of the reading, not read
// again after the write.
void took(const GrantDecision& d, Counters& c) {
  const GrantRow& r = *d.row;
  if (d.sweep == GrantSweep::lapsed) {
    ++c.to_expired;
    logger()->info("grant {} (vlan {}) expired: validity lapsed while idle/paused", r.name, r.vlan);
    return;
  }
  switch (d.rule) {
    case GrantCase::validity_over:
      ++c.to_expired;
      logger()->info("grant {} (vlan {}) expired: validity timeout", r.name, r.vlan);
      break;
    case GrantCase::allowance_used_up:
      ++c.to_expired;
      logger()->info("grant {} (vlan {}) expired: limit-uptime exhausted ({}s/{}s)", r.name, r.vlan,
                     r.used, r.limit);
      break;
    case GrantCase::present:
      ++c.billed;
      break;
    case GrantCase::gone_time_left:
      ++c.to_paused;
      logger()->info("grant {} (vlan {}) → paused (disconnect, {}s used)", r.name, r.vlan, r.used);
      break;
    default:  // gone with no time left
      ++c.to_expired;
      logger()->info("grant {} (vlan {}) expired: disconnect, no time left", r.name, r.vlan);
      break;
  }
}

// What a decision that took does to its grant's device. A device gone from the set is out of
// it already: an expiry takes only its shaping, a pause only its connections.
Ending ending(const GrantDecision& d) {
  if (d.sweep == GrantSweep::lapsed) return Ending::leaves_set;
  switch (d.rule) {
    case GrantCase::validity_over:
    case GrantCase::allowance_used_up:
      return Ending::leaves_set;
    case GrantCase::gone_no_time_left:
      return Ending::out_of_set;
    case GrantCase::gone_time_left:
      return Ending::pause;
    default:  // a bill; the plan writes no other case
      return Ending::none;
  }
}

// Whether a decision that took ends a session: the writes read what is still active then.
bool ends(const GrantDecision& d) { return ending(d) != Ending::none; }

}  // namespace

GrantRows read_grant_rows(SQLite::Database& conn, std::int64_t now) {
  GrantRows rows;
  SQLite::Statement active(conn,
                           "SELECT id, vlan, name, mac, client_ip, limit_uptime_s, used_s, "
                           "expires_at, status, billed_at FROM guest_grants "
                           "WHERE status='active'");
  while (active.executeStep()) rows.active.push_back(row_from(active));
  // Inclusive like decide_grant's deadline test: a deadline equal to now is over for idle and
  // paused grants as well.
  SQLite::Statement lapsed(conn,
                           "SELECT id, vlan, name, mac, client_ip, limit_uptime_s, used_s, "
                           "expires_at, status, billed_at FROM guest_grants "
                           "WHERE status IN ('idle','paused') AND expires_at IS NOT NULL "
                           "AND expires_at <= ?");
  lapsed.bind(1, static_cast<std::int64_t>(now));
  while (lapsed.executeStep()) rows.lapsed.push_back(row_from(lapsed));
  return rows;
}

GrantCase decide_grant(const GrantRow& row, const std::optional<std::set<std::string>>& authorized,
                       const std::optional<std::set<std::string>>& present, std::int64_t now) {
  // Neither this test nor the allowance test needs a snapshot, so both expiries still happen when
  // the set or the neighbour table could not be read.
  if (row.expires_at && now >= *row.expires_at) return GrantCase::validity_over;
  if (row.limit > 0 && row.used >= row.limit) return GrantCase::allowance_used_up;
  if (row.mac.empty()) return GrantCase::no_mac;
  // An unread snapshot is not an empty one: taking an unread set for empty would make every grant
  // that gets here look gone, to be paused or expired.
  if (!authorized || !present) return GrantCase::left_alone;
  const bool in_set = authorized->contains(row.mac);
  if (in_set && present->contains(row.mac)) return GrantCase::present;
  if (in_set) return GrantCase::in_set_only;  // its element runs out by itself
  return time_left(row, now) ? GrantCase::gone_time_left : GrantCase::gone_no_time_left;
}

GrantPlan plan_grants(const GrantRows& rows, const Snapshots& snapshots, std::int64_t now,
                      std::int64_t elapsed_s, GrantCharge charge,
                      std::optional<std::int64_t> owed) {
  GrantPlan plan;
  plan.now = now;
  plan.elapsed_s = elapsed_s;
  plan.charge = charge;
  plan.owed = owed;
  // Set even when no grant is present, unlike Billing::own, which needs at least one present
  // grant, so the owed billing reaches write_decisions with nothing left to bill too.
  if (owed) plan.billing = Billing::owed;
  for (const GrantRow& row : rows.active) {
    const GrantCase rule =
        decide_grant(row, snapshots.authorized, snapshots.neighbours.present_macs(), now);
    if (rule == GrantCase::no_mac || rule == GrantCase::in_set_only ||
        rule == GrantCase::left_alone) {
      continue;
    }
    plan.writes.push_back({.row = &row, .sweep = GrantSweep::active, .rule = rule});
    if (rule == GrantCase::present && !owed) plan.billing = Billing::own;
  }
  for (const GrantRow& row : rows.lapsed) {
    plan.writes.push_back({.row = &row, .sweep = GrantSweep::lapsed});
  }
  return plan;
}

GrantOutcome write_grants(SQLite::Database& conn, const GrantPlan& plan) {
  std::optional<PieceWrites> written = write_decisions(
      conn, plan.writes, GRANT_BILLING, plan.billing, plan.now,
      [&](Updater& updater, std::size_t i) { return update(updater, plan.writes[i], plan); }, ends);
  if (!written) return {};
  return GrantOutcome{.took = std::move(written->took),
                      .still = std::move(written->still),
                      .still_unread = written->still_unread,
                      .failure = written->failure};
}

void log_refresh_failures(const GrantPlan& plan,
                          const std::map<std::string, std::string>& failures) {
  if (failures.empty()) return;
  // Goes through the plan rather than the failures so that each line can name its grant; two
  // present grants on one MAC give two lines.
  for (const GrantDecision& d : plan.writes) {
    if (d.sweep != GrantSweep::active || d.rule != GrantCase::present) continue;
    const auto it = failures.find(d.row->mac);
    if (it != failures.end()) {
      logger()->warn("grant nft refresh failed for {} ({}): {}", d.row->mac, d.row->name,
                     it->second);
    }
  }
}

void finish_grants(const GrantPlan& plan, const GrantOutcome& outcome, const Snapshots& snapshots) {
  Counters c;
  std::vector<Expiry> expiries;
  // took[i] answers for plan.writes[i], so both must keep the same order. The bound is took, which
  // is empty when write_grants had nothing written to report.
  for (std::size_t i = 0; i < outcome.took.size(); ++i) {
    if (!outcome.took[i]) continue;
    const GrantDecision& d = plan.writes[i];
    took(d, c);
    if (const Ending e = ending(d); e != Ending::none) {
      expiries.push_back({.mac = d.row->mac, .client_ip = d.row->client_ip, .ending = e});
    }
  }
  // Without the record of who is still active no device is touched, though the rows stay changed
  // and are counted below.
  if (outcome.still) apply_expiries(expiries, *outcome.still, snapshots.neighbours);
  if (c.billed || c.to_paused || c.to_expired) {
    logger()->info("grant tick: billed={}  →paused={}  →expired={}", c.billed, c.to_paused,
                   c.to_expired);
  }
}

void tick_grants(const GrantTick& timing, RefreshMark& mark, PassReading& reading) {
  std::optional<SQLite::Database> conn;
  try {
    conn.emplace(db::open_db(false));
  } catch (const std::exception& e) {
    logger()->error("grant tick db open failed: {}", e.what());
    return;
  }
  const Reading& r = reading.get(*conn);
  const std::map<std::string, std::string>& refresh_failures =
      reading.refresh(*conn, timing.window_s, mark).grants;
  const GrantPlan plan =
      plan_grants(r.grants, r.snapshots, r.now, timing.elapsed_s, timing.charge,
                  GRANT_BILLING.unfinished());
  log_refresh_failures(plan, refresh_failures);
  GrantOutcome outcome = write_grants(*conn, plan);
  // Closed before the effects, so that no database connection is held open while they are applied.
  conn.reset();
  if (outcome.still_unread) outcome.still = active_at_reading(r, plan.writes, outcome.took, ends);
  finish_grants(plan, outcome, r.snapshots);
  if (outcome.failure) std::rethrow_exception(outcome.failure);
}

// The mark is dropped on return, so nothing noted in it carries over to a later call, and the
// reading is shared with no other pass.
void tick_grants(const GrantTick& timing) {
  RefreshMark unused;
  PassReading reading;
  tick_grants(timing, unused, reading);
}

}  // namespace taluvex::session
