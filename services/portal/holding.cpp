/*
 * Keeps a device's session, firewall mark and recorded address in step as the device changes
 * address. A move runs in a fixed order: shape the new address, confirm its mark, record it in the
 * database, and only then release the old addresses, so a move that fails early leaves the old
 * ones working. Marks, neighbour tables and rows are read anew for each call, with no state kept
 * between them. The rebuild takes the other direction, from recorded grants to shaping.
 */
#include "portal/holding.hpp"

#include <exception>
#include <map>
#include <set>
#include <vector>

#include "common/access/voucher_life.hpp"
#include "common/base/db.hpp"
#include "common/base/ipv4.hpp"
#include "common/firewall/conntrack.hpp"
#include "common/firewall/nft.hpp"
#include "portal/activation.hpp"
#include "portal/identity.hpp"
#include "portal/portal.hpp"
#include "portal/shaping.hpp"

namespace taluvex::portal {

namespace {

// The addresses the device's sessions recorded, whatever their status, and those the active
// sessions of other devices hold.
struct Recorded {
  std::set<std::string> own;
  std::set<std::string> others_hold;
};

// Compares lower(mac) with the bound value as it stands, so mac must already be lower case. The
// numbered ?1 lets a single bound value serve every place in both halves of the union.
Recorded recorded_addresses(const std::string& mac) {
  SQLite::Database conn = db::open_db(true);
  SQLite::Statement q = db::statement(
      conn,
      "SELECT lower(mac) = ?1, client_ip FROM vouchers WHERE client_ip != '' AND "
      "(lower(mac) = ?1 OR status = 'active') UNION ALL "
      "SELECT lower(mac) = ?1, client_ip FROM guest_grants WHERE client_ip != '' AND "
      "(lower(mac) = ?1 OR status = 'active')",
      mac);
  Recorded recorded;
  while (q.executeStep()) {
    // Column 0 is the result of the MAC comparison: 1 for this device's own row, 0 for another
    // device's active one.
    std::set<std::string>& into = q.getColumn(0).getInt() != 0 ? recorded.own : recorded.others_hold;
    into.insert(q.getColumn(1).getString());
  }
  return recorded;
}

// The addresses the neighbour tables of the customers' interfaces list with each MAC; a
// listing that fails adds nothing.
std::map<std::string, std::set<std::string>> neighbour_addresses() {
  std::map<std::string, std::set<std::string>> out;
  for (const std::string& iface : lan_ifaces()) {
    for (nft::Neighbour& n : nft::neighbours(iface)) {
      if (ipv4::is_valid(n.ip)) out[std::move(n.mac)].insert(std::move(n.ip));
    }
  }
  return out;
}

// Takes marks of every interface, unlike marked_at, because an old address may lie on another
// segment than the new one.
std::set<std::string> marked_addresses() {
  std::set<std::string> out;
  for (const nft::ClientMark& m : nft::read_client_marks()) out.insert(m.ip);
  return out;
}

// The device's active vouchers and grants now name ip; the number of rows that do.
int record_address(const std::string& mac, const std::string& ip) {
  // Vouchers and grants change in one transaction, so a failure between the two updates cannot
  // leave them naming different addresses.
  SQLite::Database conn = db::open_db();
  SQLite::Transaction txn = db::begin_immediate(conn);
  int changed = voucher_life::record_address(conn, mac, ip);
  changed += db::statement(conn,
                           "UPDATE guest_grants SET client_ip = ? WHERE lower(mac) = ? AND "
                           "status = 'active'",
                           ip, mac)
                 .exec();
  txn.commit();
  return changed;
}

// The active grants whose device a neighbour table lists at its recorded address; none, with
// a warning, when the grants cannot be read.
std::vector<PresentClient> present_grants() {
  try {
    std::vector<PresentClient> grants;
    db::SharedRead q(
        "SELECT lower(mac), client_ip FROM guest_grants WHERE status = 'active' AND mac != '' "
        "AND client_ip != ''");
    while (q->executeStep()) {
      grants.push_back({q->getColumn(0).getString(), q->getColumn(1).getString()});
    }
    // With no active grants the neighbour listings, one per interface, are spared.
    if (grants.empty()) return grants;
    const std::map<std::string, std::set<std::string>> present = neighbour_addresses();
    // The MAC must be listed with the very address recorded. A grant recorded at A whose device is
    // now listed only at B is dropped here.
    std::erase_if(grants, [&](const PresentClient& grant) {
      const auto it = present.find(grant.mac);
      return it == present.end() || !it->second.contains(grant.ip);
    });
    return grants;
  } catch (const std::exception& e) {
    logger()->warn("active-grant reshape failed: {}", e.what());
    return {};
  }
}

}  // namespace

bool marked_at(const std::string& ip) {
  const std::string iface = client_iface(ip);
  for (const nft::ClientMark& m : nft::read_client_marks()) {
    if (m.ip == ip && m.iface == iface) return true;
  }
  return false;
}

// Both failures, a mark that is missing and an exception while shaping or reading marks, fall
// through to the withdrawal at the end. Only a confirmed mark returns before it.
bool shaped_with_mark(const std::string& mac, const std::string& ip) {
  try {
    apply_shaping(ip);
    if (marked_at(ip)) return true;
    logger()->error("{} not let through: no client mark at {}", mac, ip);
  } catch (const std::exception& e) {
    logger()->error("{} not let through: shaping {} failed: {}", mac, ip, e.what());
  }
  withdraw_device(mac, ip);
  return false;
}

void release_other_addresses(const std::string& mac, const std::string& ip) {
  Recorded recorded;
  std::set<std::string> marked;
  // Both reads finish before anything is removed, since without the other devices' addresses or
  // the marks it could not be told what may be released.
  try {
    recorded = recorded_addresses(mac);
    marked = marked_addresses();
  } catch (const std::exception& e) {
    logger()->warn("other addresses of {} kept: sessions or marks unreadable: {}", mac, e.what());
    return;
  }
  std::set<std::string> candidates = std::move(recorded.own);
  // The neighbour map is keyed by MAC, and a device it does not list yields an empty set, leaving
  // just the recorded addresses as candidates.
  candidates.merge(neighbour_addresses()[mac]);
  std::vector<conntrack::Device> released;
  for (const std::string& address : candidates) {
    // With candidates A, B and C, the session now at B, and C held by another device's active
    // session, only A is released, and only if it is marked.
    if (address == ip || recorded.others_hold.contains(address) || !marked.contains(address)) {
      continue;
    }
    remove_shaping(address);
    released.push_back({mac, address});
    logger()->info("session of {} held at {}: released {}", mac, ip, address);
  }
  if (released.empty()) return;
  // The new address and those of other devices are passed along as held, so that ending the old
  // connections takes them into account.
  std::set<std::string> held = std::move(recorded.others_hold);
  held.insert(ip);
  conntrack::end_device_connections(released, "session moved", held);
}

void hold_session_at(const std::string& mac, const std::string& ip) {
  try {
    // Checked before the lock, so the usual visit from an address already marked costs no lock and
    // no write.
    if (marked_at(ip)) return;
    const DeviceLock device(mac);
    if (!device.held()) return;
    apply_shaping(ip);
    if (!marked_at(ip)) {
      logger()->warn("session of {} not moved to {}: no mark there", mac, ip);
      return;
    }
    // No active row took the address, so the session ended after the caller looked. The shaping
    // just applied is undone, and the old addresses are not touched.
    if (record_address(mac, ip) == 0) {
      remove_shaping(ip);
      return;
    }
    logger()->info("session of {} moved to {}", mac, ip);
    release_other_addresses(mac, ip);
  } catch (const std::exception& e) {
    logger()->warn("session of {} not moved to {}: {}", mac, ip, e.what());
  }
}

// Hands over only grants; an empty list, also the result of a failed read, still rebuilds the
// tree.
void rebuild_shaping() { setup_bandwidth_tree(present_grants()); }

}  // namespace taluvex::portal
