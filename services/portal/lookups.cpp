/*
 * Decides from the database and the firewall whether a client has a session, and loads its grant.
 * Cheap checks come first: address, then MAC, then rows, and the authorized set last. Exceptions
 * from the queries or the firewall end in the empty answer here, so callers need no handling of
 * their own.
 */
#include "portal/lookups.hpp"

#include <exception>

#include "common/base/db.hpp"
#include "common/firewall/nft.hpp"

namespace taluvex::portal {

namespace {

// The SQL must have exactly one placeholder, for the MAC.
bool has_row(const char* sql, const std::string& mac) {
  db::SharedRead q(sql);
  q->bind(1, mac);
  return q->executeStep();
}

}  // namespace

// Asked only for a device with an active row: most devices that ask have none. A kernel that
// cannot be asked throws, which the caller takes as "not let through".
bool in_authorized_set(const std::string& mac) { return nft::authorized_mac_present(mac); }

bool has_active_voucher_for_client(Client& client) {
  if (!client.has_address() || !client.mac()) return false;
  const std::string& mac = *client.mac();
  try {
    // The pool rule covers vouchers only: a device on an isolated segment can still count as
    // connected through a grant.
    const bool active =
        (can_use_central_pool(client.ip()) &&
         has_row("SELECT 1 FROM vouchers WHERE mac = ? AND status = 'active' LIMIT 1", mac)) ||
        has_row("SELECT 1 FROM guest_grants WHERE mac = ? AND status = 'active' LIMIT 1", mac);
    return active && in_authorized_set(mac);
  } catch (const std::exception&) {
    return false;
  }
}

// Tests the row alone, not the authorized set, so a grant returned here does not prove the device
// is let through.
std::optional<ActiveGrant> active_grant_for_client(Client& client) {
  if (!client.has_address() || !client.mac()) return std::nullopt;
  try {
    db::SharedRead q(
        "SELECT name, vlan, mac, limit_uptime_s, used_s, expires_at, last_seen_at, created_at "
        "FROM guest_grants WHERE mac = ? AND status = 'active' ORDER BY id DESC LIMIT 1");
    q->bind(1, *client.mac());
    if (!q->executeStep()) return std::nullopt;
    ActiveGrant grant = grant_from_row(*q);
    grant.on_sub_vendo = client_on_sub_vendo(client.ip());
    return grant;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

ActiveGrant grant_from_row(const SQLite::Statement& row) {
  // The values fill ActiveGrant by position, so their order must follow its fields; on_sub_vendo,
  // left out at the end, keeps its default.
  return ActiveGrant{row.getColumn("name").getString(),
                     row.getColumn("vlan").getInt64(),
                     row.getColumn("mac").getString(),
                     row.getColumn("limit_uptime_s").getInt64(),
                     row.getColumn("used_s").getInt64(),
                     db::optional_int(row.getColumn("expires_at")),
                     db::optional_int(row.getColumn("last_seen_at")),
                     row.getColumn("created_at").getInt64()};
}

}  // namespace taluvex::portal
