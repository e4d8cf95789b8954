#include "portal/resumable.hpp"

#include <algorithm>
#include <exception>

#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "portal/grant_view.hpp"
#include "portal/lookups.hpp"
#include "portal/portal.hpp"

namespace taluvex::portal {

namespace {

// A voucher this device bought and has not connected yet: the one its page may never have
// shown (a page closed mid-purchase, a portal restarted with the purchase open).
std::optional<ResumableSession> bought_voucher(const std::string& mac, std::int64_t now) {
  db::SharedRead q(
      "SELECT code, minutes_total FROM vouchers WHERE buyer_mac = ? AND status = 'pending' AND "
      "expires_at > ? ORDER BY created_at DESC, rowid DESC LIMIT 1");
  db::bind_all(*q, mac, now);
  if (!q->executeStep()) return std::nullopt;
  const std::int64_t total = q->getColumn(1).getInt64();
  return ResumableSession{q->getColumn(0).getString(), total, 0, total};
}

std::optional<ResumableSession> voucher_to_resume(const std::string& mac, std::int64_t now) {
  db::SharedRead q(
      "SELECT code, minutes_total, minutes_used FROM vouchers WHERE mac = ? AND "
      "status IN ('paused', 'active') AND expires_at > ? AND minutes_total > minutes_used "
      "ORDER BY last_seen_at DESC LIMIT 1");
  db::bind_all(*q, mac, now);
  if (!q->executeStep()) return std::nullopt;
  const std::int64_t total = q->getColumn("minutes_total").getInt64();
  const std::int64_t used = q->getColumn("minutes_used").getInt64();
  return ResumableSession{q->getColumn("code").getString(), total, used,
                          std::max<std::int64_t>(total - used, 0)};
}

std::optional<ResumableSession> grant_with_minutes(const std::string& mac, std::int64_t now) {
  db::SharedRead q(
      "SELECT name, vlan, mac, limit_uptime_s, used_s, expires_at, last_seen_at, created_at "
      "FROM guest_grants WHERE lower(mac) = ? AND status IN ('active', 'paused') "
      "ORDER BY id DESC LIMIT 1");
  q->bind(1, mac);
  if (!q->executeStep()) return std::nullopt;
  const ActiveGrant grant = grant_from_row(*q);
  const nlohmann::ordered_json view = grant_session_response(grant, now).at("voucher");
  const auto minutes = [&](const char* key) { return view.at(key).get<std::int64_t>(); };
  if (minutes("minutes_remaining") <= 0) return std::nullopt;
  return ResumableSession{grant.name, minutes("minutes_total"), minutes("minutes_used"),
                          minutes("minutes_remaining")};
}

}  // namespace

std::optional<ResumableSession> resumable_session_for_client(Client& client) {
  if (!client.has_address() || !client.mac() || client.mac()->empty()) return std::nullopt;
  const std::string& mac = *client.mac();
  const std::int64_t now = clock::now_unix();
  const bool central_ok = can_use_central_pool(client.ip());
  try {
    if (central_ok) {
      if (std::optional<ResumableSession> v = bought_voucher(mac, now)) return v;
      if (std::optional<ResumableSession> v = voucher_to_resume(mac, now)) return v;
    }
    return grant_with_minutes(mac, now);
  } catch (const std::exception& e) {
    logger()->debug("resumable-session lookup failed: {}", e.what());
    return std::nullopt;
  }
}

}  // namespace taluvex::portal
