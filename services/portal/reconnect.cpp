/*
 * Puts a returning device back online in a fixed order: find what a disconnect paused, authorize
 * the MAC in the firewall, shape the address, mark the session active in the database, then
 * release the device's other addresses. The voucher and the grant path both follow it, and the
 * first step that fails ends the attempt with no result. The cheap check before them only filters
 * out devices with nothing to resume, so it may say yes too often.
 */
#include "portal/reconnect.hpp"

#include <cstdint>
#include <exception>

#include "common/access/guest_grants.hpp"
#include "common/access/voucher_life.hpp"
#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "common/base/mac.hpp"
#include "common/config/settings_store.hpp"
#include "common/firewall/nft.hpp"
#include "portal/activation.hpp"
#include "portal/holding.hpp"
#include "portal/identity.hpp"
#include "portal/portal.hpp"
#include "portal/shaping.hpp"

namespace taluvex::portal {

namespace {

// Off, or unreadable: a device is never put online on a setting nobody could read.
bool auto_reconnect_on() {
  return settings_store::read_flag("portal_mac_auto_reconnect").value_or(false);
}

struct PausedVoucher {
  std::string code;
  // Minutes, total less used: 60 bought and 45 used leave 15. Only the log line reads it.
  std::int64_t remaining = 0;
};

// Newest means last seen latest, not bought latest. A voucher whose expiry equals now is already
// out, as is one with no minutes left.
std::optional<PausedVoucher> newest_disconnect_pause(SQLite::Database& conn, const std::string& mac,
                                                     std::int64_t now) {
  SQLite::Statement q(conn,
                      "SELECT code, minutes_total, minutes_used, expires_at FROM vouchers "
                      "WHERE mac = ? AND status = 'paused' AND manual_pause = 0 AND "
                      "expires_at > ? AND minutes_total > minutes_used "
                      "ORDER BY last_seen_at DESC LIMIT 1");
  db::bind_all(q, mac, now);
  if (!q.executeStep()) return std::nullopt;
  const std::int64_t remaining =
      q.getColumn("minutes_total").getInt64() - q.getColumn("minutes_used").getInt64();
  if (remaining <= 0 || q.getColumn("expires_at").getInt64() - now <= 0) return std::nullopt;
  return PausedVoucher{q.getColumn("code").getString(), remaining};
}

// Writes only a voucher still paused by a disconnect: a customer's Pause, or a connect by
// code, in between misses.
bool resume(SQLite::Database& conn, const std::string& code, const std::string& mac,
            const std::string& client_ip, std::int64_t now) {
  // The resume and the pausing of the device's other sessions stand or fall together: returning
  // before the commit rolls back whatever was written.
  SQLite::Transaction txn = db::begin_immediate(conn);
  if (!voucher_life::resume(conn, code, client_ip, now)) return false;
  pause_other_sessions_in(conn, mac, code, std::nullopt, now);
  txn.commit();
  return true;
}

}  // namespace

bool may_auto_reconnect(const std::string& mac) {
  try {
    // A switch without a value counts as on here but as off in auto_reconnect_on: a wrong yes
    // costs one fruitless attempt, a wrong no would skip the reconnect altogether.
    if (!settings_store::read_flag("portal_mac_auto_reconnect").value_or(true)) return false;
    // Looser than the search that follows it: expiry and minutes left are not looked at, so a
    // device whose only paused voucher has run out passes here and then gets nothing.
    db::SharedRead q(
        "SELECT 1 FROM vouchers WHERE mac = ? AND status = 'paused' AND manual_pause = 0 "
        "UNION ALL SELECT 1 FROM guest_grants WHERE lower(mac) = ? AND status = 'paused' AND "
        "manual_pause = 0 LIMIT 1");
    db::bind_all(*q, mac, mac::folded(mac));
    return q->executeStep();
  } catch (const std::exception&) {
    return true;
  }
}

std::optional<std::string> try_auto_reconnect_by_mac(const std::string& mac,
                                                     const std::string& client_ip) {
  // Only vouchers are tied to the central pool; the grant path has no such test and takes the VLAN
  // from the grant itself.
  if (!auto_reconnect_on() || !can_use_central_pool(client_ip)) return std::nullopt;
  try {
    SQLite::Database conn = db::open_db();
    // The search and the resume share this one moment, so both judge the expiry by the same time.
    const std::int64_t now = clock::now_unix();
    const std::optional<PausedVoucher> paused = newest_disconnect_pause(conn, mac, now);
    if (!paused) return std::nullopt;
    try {
      // Comes before any write to the voucher: when the firewall refuses, the voucher simply stays
      // paused and the next visit can try again.
      nft::add_authorized_mac(mac, PRESENCE_WINDOW_SECS);
    } catch (const nft::NftError& e) {
      logger()->warn("auto-reconnect nft add failed (mac={} code={}): {}", mac, paused->code,
                     e.what());
      return std::nullopt;
    }
    // An empty address skips the shaping here and the release below; the activation still goes
    // ahead on the MAC alone.
    if (!client_ip.empty() && !shaped_with_mark(mac, client_ip)) return std::nullopt;
    if (!activated_or_withdrawn(mac, client_ip,
                                [&] { return resume(conn, paused->code, mac, client_ip, now); })) {
      return std::nullopt;
    }
    // Last, so that an attempt that failed earlier leaves the device's other addresses as they
    // were.
    if (!client_ip.empty()) release_other_addresses(mac, client_ip);
    logger()->info("auto-reconnect: mac={} code={} remaining={}m (presence window {}s)", mac,
                   paused->code, paused->remaining, PRESENCE_WINDOW_SECS);
    return paused->code;
  } catch (const std::exception& e) {
    logger()->warn("auto-reconnect lookup failed (mac={}): {}", mac, e.what());
    return std::nullopt;
  }
}

// As the connect of a grant: the MAC is authorized before the grant turns active, and taken
// out again when the activation fails or is refused.
std::optional<std::string> try_auto_reconnect_grant_by_mac(const std::string& mac,
                                                           const std::string& client_ip) {
  if (!auto_reconnect_on()) return std::nullopt;
  try {
    const std::optional<guest_grants::Grant> paused = guest_grants::find_resumable_grant(mac);
    if (!paused) return std::nullopt;
    try {
      nft::add_authorized_mac(mac, PRESENCE_WINDOW_SECS);
    } catch (const nft::NftError& e) {
      logger()->warn("grant auto-reconnect nft add failed (mac={} code={}): {}", mac, paused->name,
                     e.what());
      return std::nullopt;
    }
    if (!client_ip.empty() && !shaped_with_mark(mac, client_ip)) return std::nullopt;
    // The callback can report only success or failure, so the activated grant comes out through
    // this variable; the log line and the result read it, not the paused one found before.
    std::optional<guest_grants::Grant> grant;
    if (!activated_or_withdrawn(mac, client_ip, [&] {
          grant = activate_grant_of_device(paused->vlan, paused->name, mac, client_ip, true);
          return grant.has_value();
        })) {
      return std::nullopt;
    }
    if (!client_ip.empty()) release_other_addresses(mac, client_ip);
    logger()->info("grant auto-reconnect: mac={} code={} vlan={} (presence {}s)", mac, grant->name,
                   grant->vlan, PRESENCE_WINDOW_SECS);
    return grant->name;
  } catch (const std::exception& e) {
    logger()->warn("grant auto-reconnect failed (mac={}): {}", mac, e.what());
    return std::nullopt;
  }
}

}  // namespace taluvex::portal
