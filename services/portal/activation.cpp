/*
 * Joins the database and firewall sides of a session's activation. activate_grant_of_device writes
 * the grant and the pauses in one transaction, and activated_or_withdrawn runs such a write and
 * falls back on withdraw_device when it does not succeed. DeviceLock objects share one
 * process-wide set of busy MACs, and a caller has to ask held() before going on.
 */
#include "portal/activation.hpp"

#include <exception>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "common/access/guest_grants.hpp"
#include "common/access/voucher_life.hpp"
#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "common/firewall/conntrack.hpp"
#include "common/firewall/nft.hpp"
#include "portal/portal.hpp"
#include "portal/shaping.hpp"

namespace taluvex::portal {

namespace {

// Held just while the set is read or changed, not for the life of a DeviceLock, so devices do not
// wait on each other's work.
std::mutex busy_lock;
std::unordered_set<std::string> busy_devices;  // guarded by busy_lock

// The column is lowered but the bound value is not, so mac must arrive in lower case to match a
// row.
bool holds_active_session(const std::string& mac) {
  db::SharedRead q(
      "SELECT (SELECT COUNT(*) FROM vouchers WHERE lower(mac) = ?1 AND status = 'active') + "
      "(SELECT COUNT(*) FROM guest_grants WHERE lower(mac) = ?1 AND status = 'active')");
  q->bind(1, mac);
  q->executeStep();
  return q->getColumn(0).getInt64() > 0;
}

}  // namespace

void pause_other_sessions_in(SQLite::Database& conn, const std::string& mac,
                             const std::string& keep_code, std::optional<std::int64_t> keep_grant,
                             std::int64_t now) {
  voucher_life::pause_for_other_session(conn, mac, keep_code, now);
  guest_grants::pause_other_grants_in(conn, mac, keep_grant, now);
}

std::optional<guest_grants::Grant> activate_grant_of_device(std::int64_t vlan,
                                                            const std::string& name,
                                                            const std::string& mac,
                                                            const std::string& ip,
                                                            bool resume_only) {
  SQLite::Database conn = db::open_db();
  SQLite::Transaction txn = db::begin_immediate(conn);
  const std::int64_t now = clock::now_unix();
  std::optional<guest_grants::Grant> grant =
      guest_grants::activate_grant_in(conn, vlan, name, mac, ip, now, resume_only);
  // Leaving before commit() lets the transaction's destructor roll back whatever was written so
  // far.
  if (!grant) return std::nullopt;
  pause_other_sessions_in(conn, mac, "", grant->id, now);
  txn.commit();
  return grant;
}

void withdraw_device(const std::string& mac, const std::string& ip) {
  try {
    if (holds_active_session(mac)) return;
  } catch (const std::exception& e) {
    logger()->warn("MAC {} stays authorized: its sessions could not be read: {}", mac, e.what());
    return;
  }
  try {
    // A firewall error here skips the conntrack step but is only logged, so the shaping below is
    // still removed.
    nft::remove_authorized_mac(mac);
    conntrack::end_device_connections({{mac, ip}}, "activation withdrawn");
  } catch (const nft::NftError& e) {
    logger()->warn("nft remove failed for {}: {}", mac, e.what());
  }
  remove_shaping(ip);
}

bool activated_or_withdrawn(const std::string& mac, const std::string& ip,
                            const std::function<bool()>& activate) {
  try {
    if (activate()) return true;
  } catch (const std::exception&) {
    withdraw_device(mac, ip);
    throw;
  }
  withdraw_device(mac, ip);
  return false;
}

DeviceLock::DeviceLock(std::string mac) : mac_(std::move(mac)) {
  const std::lock_guard guard(busy_lock);
  // insert() reports true only for the first holder; a second DeviceLock on the same MAC gets
  // held_ false.
  held_ = busy_devices.insert(mac_).second;
}

DeviceLock::~DeviceLock() {
  // A refused lock must not erase the entry, or it would free the MAC while the first holder is
  // still at work.
  if (!held_) return;
  const std::lock_guard guard(busy_lock);
  busy_devices.erase(mac_);
}

JsonAnswer device_busy() {
  return error_answer(409, "another request from this device is in progress \u2014 try again");
}

}  // namespace taluvex::portal
