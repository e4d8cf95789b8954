#include "portal/lookups.hpp"

#include <exception>

#include "common/base/db.hpp"

namespace taluvex::portal {

namespace {

bool has_row(const char* sql, const std::string& mac) {
  db::SharedRead q(sql);
  q->bind(1, mac);
  return q->executeStep();
}

}  // namespace

bool has_active_voucher_for_client(Client& client) {
  if (!client.has_address() || !client.mac()) return false;
  const std::string& mac = *client.mac();
  try {
    if (can_use_central_pool(client.ip()) &&
        has_row("SELECT 1 FROM vouchers WHERE mac = ? AND status = 'active' LIMIT 1", mac)) {
      return true;
    }
    return has_row("SELECT 1 FROM guest_grants WHERE mac = ? AND status = 'active' LIMIT 1", mac);
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<ActiveGrant> active_grant_for_client(Client& client) {
  if (!client.has_address() || !client.mac()) return std::nullopt;
  try {
    db::SharedRead q(
        "SELECT name, vlan, mac, limit_uptime_s, used_s, expires_at, last_seen_at, created_at "
        "FROM guest_grants WHERE mac = ? AND status = 'active' ORDER BY id DESC LIMIT 1");
    q->bind(1, *client.mac());
    if (!q->executeStep()) return std::nullopt;
    return grant_from_row(*q);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

ActiveGrant grant_from_row(const SQLite::Statement& row) {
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
