// Activation, pause, the resume look-up and revocation: the status changes a customer or the
// operator asks for. The firewall and shaping that go with them are the callers' work.
#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "common/base/mac.hpp"
#include "common/access/guest_grants.hpp"
#include "common/access/guest_grants/internal.hpp"

namespace taluvex::guest_grants {

using namespace internal;

namespace {

// Reads on the caller's connection, so inside an immediate transaction the row checked here is the
// row the following UPDATE changes.
std::optional<Grant> select_by_name(SQLite::Database& conn, std::int64_t vlan,
                                    const std::string& name) {
  SQLite::Statement query =
      db::statement(conn, "SELECT * FROM guest_grants WHERE vlan = ? AND name = ?", vlan, name);
  return read_first_grant(query);
}

// The deadline second itself counts as lapsed: with expires_at 1000 a grant passes at 999 and is
// refused at 1000. A grant without a deadline never lapses.
bool lapsed(const Grant& g, std::int64_t now) { return g.expires_at && now >= *g.expires_at; }

// Reaching the cap is enough: limit 3600 with 3600 used is used up, with 3599 it is not. A limit
// of 0 skips the comparison.
bool used_up(const Grant& g) { return g.limit_uptime_s > 0 && g.used_s >= g.limit_uptime_s; }

// Expects mac already folded by the caller; only the stored one is folded here. An active grant
// blocks other devices but not its own, so repeating an activation passes. A paused or idle grant
// bound to another MAC does not block, and activation then rebinds it.
bool in_use_elsewhere(const Grant& g, const std::string& mac) {
  const std::string bound = mac::folded(g.mac);
  return g.status == "active" && !bound.empty() && bound != mac;
}

// The stored status alone does not decide: a row can still say paused or active after its deadline
// or cap is reached, and a revoked one can have time left.
bool refuses_activation(const Grant& g, const std::string& mac, std::int64_t now) {
  return g.status == "expired" || g.status == "revoked" || lapsed(g, now) || used_up(g) ||
         in_use_elsewhere(g, mac);
}

}  // namespace

std::optional<Grant> activate_grant(std::int64_t vlan, const std::string& name,
                                    std::string_view mac, const std::string& client_ip) {
  if (mac::folded(mac).empty()) return std::nullopt;
  // Opened outside the main try, so that a failure to open logs its own message. Declared before
  // the transaction, which must be destroyed while the connection still exists.
  std::optional<SQLite::Database> conn;
  try {
    conn.emplace(db::open_db());
  } catch (const std::exception& e) {
    logger()->warn("activate_grant open_db failed: {}", e.what());
    return std::nullopt;
  }
  try {
    // The check and the update hold one write lock, so two devices entering the same code at
    // once, or a grant revoked or expired in between, cannot both pass the check.
    auto tx = db::begin_immediate(*conn);
    std::optional<Grant> grant =
        activate_grant_in(*conn, vlan, name, mac, client_ip, clock::now_unix());
    // A refusal returns before the UPDATE, so leaving without a commit loses nothing.
    if (grant) tx.commit();
    return grant;
  } catch (const std::exception& e) {
    logger()->warn("activate_grant({},{}) failed: {}", vlan, name, e.what());
    return std::nullopt;
  }
}

std::optional<Grant> activatable_grant(std::int64_t vlan, const std::string& name,
                                       std::string_view mac) {
  const std::string device = mac::folded(mac);
  if (device.empty()) return std::nullopt;
  SQLite::Database conn = db::open_db(true);
  std::optional<Grant> grant = select_by_name(conn, vlan, name);
  // This answer holds only for the moment of the read, since no lock outlives the call.
  // activate_grant_in therefore repeats the same test in its own transaction.
  if (!grant || refuses_activation(*grant, device, clock::now_unix())) return std::nullopt;
  return grant;
}

std::optional<Grant> activate_grant_in(SQLite::Database& conn, std::int64_t vlan,
                                       const std::string& name, std::string_view mac,
                                       const std::string& client_ip, std::int64_t now,
                                       bool resume_only) {
  const std::string device = mac::folded(mac);
  if (device.empty()) return std::nullopt;
  std::optional<Grant> grant = select_by_name(conn, vlan, name);
  if (!grant || refuses_activation(*grant, device, now)) return std::nullopt;
  // Refuses idle and active grants as well as those with manual_pause 1, so a reconnect neither
  // starts an unused grant nor overrides the customer's Pause.
  if (resume_only && (grant->status != "paused" || grant->manual_pause != 0)) return std::nullopt;
  // The UPDATE matches by id alone and does not test the status again, so it relies on the
  // caller's transaction to keep the checked row unchanged. used_s and expires_at stay as they
  // are: a resumed grant continues its cap and deadline instead of starting afresh.
  db::statement(conn,
                "UPDATE guest_grants SET status='active', manual_pause=0, mac=?, client_ip=?, "
                "last_seen_at=?, updated_at=? WHERE id=?",
                device, client_ip, now, now, grant->id)
      .exec();
  // Mirrors the UPDATE in the copy read earlier, which saves a second SELECT. A column added to
  // one must be added to the other, or the caller gets a stale record.
  grant->status = "active";
  grant->manual_pause = 0;
  grant->mac = device;
  grant->client_ip = client_ip;
  grant->last_seen_at = now;
  grant->updated_at = now;
  return grant;
}

// Setting manual_pause 1 keeps the grant out of find_resumable_grant and of a resume_only
// activation; a plain activation clears it again. An answer of 0 means either no active grant or a
// logged failure.
std::int64_t manual_pause_grant(std::string_view mac) {
  const std::string device = mac::folded(mac);
  if (device.empty()) return 0;
  const std::int64_t now = clock::now_unix();
  try {
    return db::exec(
        "UPDATE guest_grants SET status='paused', manual_pause=1, last_seen_at=?, updated_at=? "
        "WHERE lower(mac)=? AND status='active'",
        now, now, device);
  } catch (const std::exception& e) {
    logger()->warn("manual_pause_grant({}) failed: {}", device, e.what());
    return 0;
  }
}

// Only active rows are touched, so a revoked, expired or manually paused grant keeps its state.
// Without keep_id the comparison is with 0; SQLite numbers rows from 1 by default, so no row is
// spared. With keep_id 9 and active grants 7 and 9, only 7 is paused.
std::int64_t pause_other_grants_in(SQLite::Database& conn, std::string_view mac,
                                   std::optional<std::int64_t> keep_id, std::int64_t now) {
  const std::string device = mac::folded(mac);
  if (device.empty()) return 0;
  return db::statement(conn,
                       "UPDATE guest_grants SET status='paused', manual_pause=0, "
                       "last_seen_at=?, updated_at=? WHERE lower(mac)=? AND status='active' "
                       "AND id != ?",
                       now, now, device, keep_id.value_or(0))
      .exec();
}

std::int64_t pause_other_grants(std::string_view mac, std::optional<std::int64_t> keep_id) {
  const std::string device = mac::folded(mac);
  if (device.empty()) return 0;
  try {
    SQLite::Database conn = db::open_db();
    auto tx = db::begin_immediate(conn);
    const std::int64_t paused = pause_other_grants_in(conn, device, keep_id, clock::now_unix());
    tx.commit();
    return paused;
  } catch (const std::exception& e) {
    logger()->warn("pause_other_grants({}) failed: {}", device, e.what());
    return 0;
  }
}

// Moves grants from the disconnect pause to the manual one without touching last_seen_at, since
// the device was not seen now. Rows already held no longer match, so a second call returns 0.
std::int64_t hold_paused_grants_in(SQLite::Database& conn, std::string_view mac, std::int64_t now) {
  const std::string device = mac::folded(mac);
  if (device.empty()) return 0;
  return db::statement(conn,
                       "UPDATE guest_grants SET manual_pause=1, updated_at=? WHERE lower(mac)=? "
                       "AND status='paused' AND manual_pause=0",
                       now, device)
      .exec();
}

std::optional<Grant> find_resumable_grant(std::string_view mac) {
  const std::string device = mac::folded(mac);
  if (device.empty()) return std::nullopt;
  const std::int64_t now = clock::now_unix();
  try {
    SQLite::Database conn = db::open_db(true);
    // The highest id wins, whatever the time of the pause. With grants 7 and 9 both paused by a
    // disconnect, only 9 is tested below; if it has lapsed the answer is none, even when 7 has
    // time left.
    SQLite::Statement query =
        db::statement(conn,
                      "SELECT * FROM guest_grants WHERE lower(mac)=? AND status='paused' "
                      "AND manual_pause=0 ORDER BY id DESC LIMIT 1",
                      device);
    // Only the newest pause counts: an older grant of the device is not dug out.
    auto grant = read_first_grant(query);
    if (!grant || lapsed(*grant, now) || used_up(*grant)) return std::nullopt;
    return grant;
  } catch (const std::exception& e) {
    logger()->warn("find_resumable_grant({}) failed: {}", device, e.what());
    return std::nullopt;
  }
}

// Works from any status, including one already revoked. Only status and updated_at change, so the
// MAC and address stay in the row.
std::optional<Grant> revoke_grant(std::int64_t vlan, const std::string& name) {
  try {
    SQLite::Database conn = db::open_db();
    auto tx = db::begin_immediate(conn);
    // Read before the UPDATE and not refreshed after it: the returned copy still shows, for
    // example, "active" with its MAC and client_ip, which tells the caller what was running.
    auto grant = select_by_name(conn, vlan, name);
    if (!grant) return std::nullopt;
    db::statement(conn, "UPDATE guest_grants SET status='revoked', updated_at=? WHERE id=?",
                  clock::now_unix(), grant->id)
        .exec();
    tx.commit();
    return grant;
  } catch (const std::exception& e) {
    logger()->warn("revoke_grant({},{}) failed: {}", vlan, name, e.what());
    return std::nullopt;
  }
}

}  // namespace taluvex::guest_grants
