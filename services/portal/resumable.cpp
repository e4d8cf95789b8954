#include "portal/resumable.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "portal/grant_view.hpp"
#include "portal/lookups.hpp"
#include "portal/portal.hpp"

namespace taluvex::portal {

namespace {

// The three reads below pick the newest of a device's rows in the program: the rows come by
// an index, a handful per device, where an ORDER BY would have SQLite build a temporary b-tree
// (a pager and cache of its own) at every page.

// A voucher this device bought and has not connected yet: the one its page may never have
// shown (a page closed mid-purchase, a portal restarted with the purchase open). The newest
// purchase, the later row of two made in one second.
std::optional<ResumableSession> bought_voucher(const std::string& mac, std::int64_t now) {
  db::SharedRead q(
      "SELECT code, minutes_total, created_at, rowid FROM vouchers WHERE buyer_mac = ? AND "
      "status = 'pending' AND expires_at > ?");
  db::bind_all(*q, mac, now);
  // A null time comes before every other, as it sorts in SQL.
  std::optional<std::pair<std::optional<std::int64_t>, std::int64_t>> newest;
  std::optional<ResumableSession> out;
  while (q->executeStep()) {
    const auto key = std::pair(db::optional_int(q->getColumn(2)), q->getColumn(3).getInt64());
    if (newest && key <= *newest) continue;
    newest = key;
    const std::int64_t total = q->getColumn(1).getInt64();
    out = ResumableSession{q->getColumn(0).getString(), total, 0, total, std::nullopt};
  }
  return out;
}

// The device's voucher last seen, paused or active, with validity and minutes left.
std::optional<ResumableSession> voucher_to_resume(const std::string& mac, std::int64_t now) {
  db::SharedRead q(
      "SELECT code, minutes_total, minutes_used, last_seen_at, expires_at FROM vouchers WHERE "
      "mac = ? AND status IN ('paused', 'active') AND expires_at > ? AND "
      "minutes_total > minutes_used");
  db::bind_all(*q, mac, now);
  std::optional<std::optional<std::int64_t>> latest;
  std::optional<ResumableSession> out;
  while (q->executeStep()) {
    const std::optional<std::int64_t> seen = db::optional_int(q->getColumn(3));
    if (latest && seen <= *latest) continue;
    latest = seen;
    const std::int64_t total = q->getColumn(1).getInt64();
    const std::int64_t used = q->getColumn(2).getInt64();
    out = ResumableSession{q->getColumn(0).getString(), total, used,
                           std::max<std::int64_t>(total - used, 0), q->getColumn(4).getInt64()};
  }
  return out;
}

// The device's newest grant, active or paused, if it has minutes left.
std::optional<ResumableSession> grant_with_minutes(const std::string& mac, std::int64_t now) {
  db::SharedRead q(
      "SELECT name, vlan, mac, limit_uptime_s, used_s, expires_at, last_seen_at, created_at, id "
      "FROM guest_grants WHERE lower(mac) = ? AND status IN ('active', 'paused')");
  q->bind(1, mac);
  std::optional<std::int64_t> newest_id;
  std::optional<ActiveGrant> newest;
  while (q->executeStep()) {
    const std::int64_t id = q->getColumn("id").getInt64();
    if (newest_id && id <= *newest_id) continue;
    newest_id = id;
    newest = grant_from_row(*q);
  }
  if (!newest) return std::nullopt;
  const nlohmann::ordered_json view = grant_session_response(*newest, now).at("voucher");
  const auto minutes = [&](const char* key) { return view.at(key).get<std::int64_t>(); };
  if (minutes("minutes_remaining") <= 0) return std::nullopt;
  return ResumableSession{newest->name, minutes("minutes_total"), minutes("minutes_used"),
                          minutes("minutes_remaining"), std::nullopt};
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
