#include "session/grant_pass.hpp"

#include "common/base/db.hpp"
#include "common/base/mac.hpp"
#include "session/logger.hpp"
#include "session/pass_reading.hpp"
#include "session/pieces.hpp"

namespace taluvex::session {

namespace {

constexpr const char* EXPIRE_VALIDITY =
    "UPDATE guest_grants SET status='expired', updated_at=? WHERE id=? AND status='active' "
    "AND expires_at IS NOT NULL AND expires_at <= ?";
constexpr const char* EXPIRE_LIMIT =
    "UPDATE guest_grants SET status='expired', updated_at=? WHERE id=? AND status='active' "
    "AND limit_uptime_s > 0 AND used_s >= limit_uptime_s";
constexpr const char* EXPIRE_NO_TIME_LEFT =
    "UPDATE guest_grants SET status='expired', updated_at=? WHERE id=? AND status='active' "
    "AND ((limit_uptime_s > 0 AND used_s >= limit_uptime_s) "
    "OR (expires_at IS NOT NULL AND expires_at <= ?))";
constexpr const char* BILL =
    "UPDATE guest_grants SET used_s = used_s + ?, last_seen_at=?, updated_at=? "
    "WHERE id=? AND status='active'";
// An unfinished billing's seconds, for a grant that billing did not stamp.
constexpr const char* BILL_OWED =
    "UPDATE guest_grants SET used_s = used_s + ?, last_seen_at=?, updated_at=? "
    "WHERE id=? AND status='active' AND (last_seen_at IS NULL OR last_seen_at <> ?)";
constexpr const char* PAUSE =
    "UPDATE guest_grants SET status='paused', last_seen_at=?, updated_at=? "
    "WHERE id=? AND status='active'";
constexpr const char* EXPIRE_LAPSED =
    "UPDATE guest_grants SET status='expired', updated_at=? WHERE id=? AND status=? "
    "AND expires_at IS NOT NULL AND expires_at <= ?";

constexpr std::int64_t PAUSE_MARGIN_S = 60;

struct Counters {
  int billed = 0;
  int to_paused = 0;
  int to_expired = 0;
};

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
  return r;
}

bool time_left(const GrantRow& r, std::int64_t now) {
  return (r.limit <= 0 || r.used < r.limit) &&
         (!r.expires_at || *r.expires_at > now + PAUSE_MARGIN_S);
}

bool update(Updater& updater, const GrantDecision& d, const GrantPlan& plan) {
  const GrantRow& r = *d.row;
  const std::int64_t now = plan.now;
  switch (d.rule) {
    case 0:
      return updater(EXPIRE_LAPSED, now, r.id, r.status, now);
    case 1:
      return updater(EXPIRE_VALIDITY, now, r.id, now);
    case 2:
      return updater(EXPIRE_LIMIT, now, r.id);
    case 4:
      return plan.owed ? updater(BILL_OWED, plan.elapsed_s, *plan.owed, now, r.id, *plan.owed)
                       : updater(BILL, plan.elapsed_s, now, now, r.id);
    case 6:
      return updater(PAUSE, now, now, r.id);
    default:  // 7
      return updater(EXPIRE_NO_TIME_LEFT, now, r.id, now + PAUSE_MARGIN_S);
  }
}

void took(const GrantRow& r, int rule, Counters& c) {
  switch (rule) {
    case 0:
      ++c.to_expired;
      logger()->info("grant {} (vlan {}) expired: validity lapsed while idle/paused", r.name,
                     r.vlan);
      break;
    case 1:
      ++c.to_expired;
      logger()->info("grant {} (vlan {}) expired: validity timeout", r.name, r.vlan);
      break;
    case 2:
      ++c.to_expired;
      logger()->info("grant {} (vlan {}) expired: limit-uptime exhausted ({}s/{}s)", r.name,
                     r.vlan, r.used, r.limit);
      break;
    case 4:
      ++c.billed;
      break;
    case 6:
      ++c.to_paused;
      logger()->info("grant {} (vlan {}) → paused (disconnect, {}s used)", r.name, r.vlan, r.used);
      break;
    default:  // 7: not in the set, so only the shaping goes
      ++c.to_expired;
      logger()->info("grant {} (vlan {}) expired: disconnect, no time left", r.name, r.vlan);
      break;
  }
}

// The ending a decision that took brings its grant's session, whether its MAC leaves the set
// with its shaping (rule 7: it is no longer in the set); none for a bill or a pause. The writes
// read what is still active only when some decision ends a session.
std::optional<bool> ending(const GrantDecision& d) {
  if (d.rule == 4 || d.rule == 6) return std::nullopt;
  return d.rule != 7;
}

// A pause the pass decides finds the device out of the set already: only its connections end.
bool pauses(const GrantDecision& d) { return d.rule == 6; }

// Whether a decision that took ends a session: the writes read what is still active then.
bool ends(const GrantDecision& d) { return ending(d).has_value() || pauses(d); }

}  // namespace

GrantRows read_grant_rows(SQLite::Database& conn, std::int64_t now) {
  GrantRows rows;
  SQLite::Statement active(conn,
                           "SELECT id, vlan, name, mac, client_ip, limit_uptime_s, used_s, "
                           "expires_at, status FROM guest_grants WHERE status='active'");
  while (active.executeStep()) rows.active.push_back(row_from(active));
  SQLite::Statement lapsed(conn,
                           "SELECT id, vlan, name, mac, client_ip, limit_uptime_s, used_s, "
                           "expires_at, status FROM guest_grants WHERE status IN ('idle','paused') "
                           "AND expires_at IS NOT NULL AND expires_at <= ?");
  lapsed.bind(1, static_cast<std::int64_t>(now));
  while (lapsed.executeStep()) rows.lapsed.push_back(row_from(lapsed));
  return rows;
}

int decide_grant(const GrantRow& row, const std::optional<std::set<std::string>>& authorized,
                 const std::optional<std::set<std::string>>& present, std::int64_t now) {
  if (row.expires_at && now >= *row.expires_at) return 1;
  if (row.limit > 0 && row.used >= row.limit) return 2;
  if (row.mac.empty()) return 3;
  if (!authorized || !present) return LEFT_ALONE;
  const bool in_set = authorized->contains(row.mac);
  if (in_set && present->contains(row.mac)) return 4;
  if (in_set) return 5;
  return time_left(row, now) ? 6 : 7;
}

GrantPlan plan_grants(const GrantRows& rows, const Snapshots& snapshots, std::int64_t now,
                      std::int64_t elapsed_s, std::optional<std::int64_t> owed) {
  GrantPlan plan;
  plan.now = now;
  plan.elapsed_s = elapsed_s;
  plan.owed = owed;
  for (const GrantRow& row : rows.active) {
    const int rule =
        decide_grant(row, snapshots.authorized, snapshots.neighbours.present_macs(), now);
    if (rule != 3 && rule != 5 && rule != LEFT_ALONE) plan.writes.push_back({&row, rule});
    if (rule == 4) plan.bills = true;
  }
  for (const GrantRow& row : rows.lapsed) plan.writes.push_back({&row, 0});
  return plan;
}

GrantOutcome write_grants(SQLite::Database& conn, const GrantPlan& plan) {
  std::optional<PieceWrites> written = write_decisions(
      conn, plan.writes, GRANT_BILLING, plan.bills, plan.owed, plan.now,
      [&](Updater& updater, std::size_t i) { return update(updater, plan.writes[i], plan); },
      ends);
  if (!written) return {};
  return {std::move(written->took), std::move(written->still), written->still_unread,
          written->failure};
}

void refresh_grants(SQLite::Database& conn, const GrantPlan& plan, std::int64_t window_s,
                    RefreshMark& mark) {
  std::vector<const GrantRow*> present;
  std::vector<std::string> macs;
  for (const GrantDecision& d : plan.writes) {
    if (d.rule != 4) continue;
    present.push_back(d.row);
    macs.push_back(d.row->mac);
  }
  const auto failures = refresh_present(conn, macs, window_s, mark);
  for (const GrantRow* r : present) {
    const auto it = failures.find(r->mac);
    if (it != failures.end()) {
      logger()->warn("grant nft refresh failed for {} ({}): {}", r->mac, r->name, it->second);
    }
  }
}

void finish_grants(const GrantPlan& plan, const GrantOutcome& outcome, const Snapshots& snapshots) {
  Counters c;
  std::vector<Expiry> expiries;
  for (std::size_t i = 0; i < outcome.took.size(); ++i) {
    if (!outcome.took[i]) continue;
    const GrantDecision& d = plan.writes[i];
    took(*d.row, d.rule, c);
    if (const std::optional<bool> remove_mac = ending(d)) {
      expiries.push_back({d.row->mac, d.row->client_ip, *remove_mac});
    } else if (pauses(d)) {
      expiries.push_back({d.row->mac, d.row->client_ip, false, false});
    }
  }
  if (outcome.still) apply_expiries(expiries, *outcome.still, snapshots.neighbours);
  if (c.billed || c.to_paused || c.to_expired) {
    logger()->info("grant tick: billed={}  →paused={}  →expired={}", c.billed, c.to_paused,
                   c.to_expired);
  }
}

void tick_grants(std::int64_t elapsed_s, std::int64_t window_s, RefreshMark& mark,
                 PassReading& reading) {
  std::optional<SQLite::Database> conn;
  try {
    conn.emplace(db::open_db(false));
  } catch (const std::exception& e) {
    logger()->error("grant tick db open failed: {}", e.what());
    return;
  }
  const Reading& r = reading.get(*conn);
  const GrantPlan plan =
      plan_grants(r.grants, r.snapshots, r.now, elapsed_s, GRANT_BILLING.unfinished());
  refresh_grants(*conn, plan, window_s, mark);
  GrantOutcome outcome = write_grants(*conn, plan);
  conn.reset();
  if (outcome.still_unread) outcome.still = active_at_reading(r, plan.writes, outcome.took, ends);
  finish_grants(plan, outcome, r.snapshots);
  if (outcome.failure) std::rethrow_exception(outcome.failure);
}

void tick_grants(std::int64_t elapsed_s, std::int64_t window_s) {
  RefreshMark unused;
  PassReading reading;
  tick_grants(elapsed_s, window_s, unused, reading);
}

}  // namespace taluvex::session
