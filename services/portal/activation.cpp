#include "portal/activation.hpp"

#include <exception>

#include "common/access/guest_grants.hpp"
#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "common/firewall/nft.hpp"
#include "portal/portal.hpp"
#include "portal/shaping.hpp"

namespace taluvex::portal {

namespace {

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
  SQLite::Statement vouchers(conn,
                             "UPDATE vouchers SET status='paused', manual_pause=0, last_seen_at=? "
                             "WHERE lower(mac)=? AND status='active' AND code != ?");
  db::bind_all(vouchers, now, mac, keep_code);
  vouchers.exec();
  guest_grants::pause_other_grants_in(conn, mac, keep_grant, now);
}

void pause_other_sessions(const std::string& mac, const std::string& keep_code,
                          std::optional<std::int64_t> keep_grant) {
  try {
    SQLite::Database conn = db::open_db();
    SQLite::Transaction txn = db::begin_immediate(conn);
    pause_other_sessions_in(conn, mac, keep_code, keep_grant, clock::now_unix());
    txn.commit();
  } catch (const std::exception& e) {
    logger()->warn("pausing the other sessions of {} failed: {}", mac, e.what());
  }
}

void withdraw_device(const std::string& mac, const std::string& ip) {
  try {
    if (holds_active_session(mac)) return;
  } catch (const std::exception& e) {
    logger()->warn("MAC {} stays authorized: its sessions could not be read: {}", mac, e.what());
    return;
  }
  try {
    nft::remove_authorized_mac(mac);
  } catch (const nft::NftError& e) {
    logger()->warn("nft remove failed for {}: {}", mac, e.what());
  }
  remove_shaping(ip);
}

}  // namespace taluvex::portal
