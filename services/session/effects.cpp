#include "session/effects.hpp"

#include "common/base/mac.hpp"
#include "common/base/text.hpp"
#include "common/firewall/nft.hpp"
#include "session/logger.hpp"
#include "session/teardown.hpp"

namespace taluvex::session {

namespace {

struct Batch {
  std::vector<nft::MacTimeout> refresh;
  std::vector<std::string> remove;
};

Batch plan_batch(const Effects& effects, const std::optional<StillActive>& still,
                 std::int64_t window_s) {
  Batch batch;
  std::set<std::string> refreshed;
  for (const std::string& mac : effects.refresh) {
    if (still && !still->macs.contains(mac)) continue;
    if (refreshed.insert(mac).second) batch.refresh.push_back({mac, window_s});
  }
  std::set<std::string> removed;
  for (const Expiry& e : effects.expiries) {
    if (!e.remove_mac || e.mac.empty() || refreshed.contains(e.mac)) continue;
    if (still && still->macs.contains(e.mac)) continue;
    if (removed.insert(e.mac).second) batch.remove.push_back(e.mac);
  }
  return batch;
}

// When nft refuses the transaction every MAC carries its message; when it cannot even be
// started, every MAC carries that failure.
std::vector<nft::MacFailure> apply_batch(const Batch& batch) {
  try {
    return nft::apply_authorized_changes(batch.refresh, batch.remove);
  } catch (const std::exception& e) {
    std::vector<nft::MacFailure> failures;
    for (const nft::MacTimeout& item : batch.refresh) failures.push_back({item.mac, e.what()});
    for (const std::string& mac : batch.remove) failures.push_back({mac, e.what()});
    return failures;
  }
}

void tear_down(const Effects& effects, const std::optional<StillActive>& still,
               const Neighbours& neighbours) {
  std::set<std::string> done;
  std::vector<std::string> addresses;
  for (const Expiry& e : effects.expiries) {
    const std::optional<std::string> address = teardown_address(e.client_ip, e.mac, neighbours);
    if (!address) continue;
    if (still && (still->macs.contains(e.mac) || still->ips.contains(*address))) {
      logger()->debug("shaping of {} kept: an active session still holds it", *address);
      continue;
    }
    if (done.insert(*address).second) addresses.push_back(*address);
  }
  if (!addresses.empty()) teardown_shaping(addresses);
}

}  // namespace

SQLite::Statement& Updater::statement(const char* sql) {
  std::unique_ptr<SQLite::Statement>& q = prepared_[sql];
  if (!q) q = std::make_unique<SQLite::Statement>(conn_, sql);
  return *q;
}

StillActive read_still_active(SQLite::Database& conn) {
  StillActive still;
  SQLite::Statement q(conn,
                      "SELECT mac, client_ip FROM vouchers WHERE status='active' "
                      "UNION ALL SELECT mac, client_ip FROM guest_grants WHERE status='active'");
  while (q.executeStep()) {
    const std::string mac = mac::folded(q.getColumn(0).getString());
    const std::string ip(text::strip(q.getColumn(1).getString()));
    if (!mac.empty()) still.macs.insert(mac);
    if (!ip.empty()) still.ips.insert(ip);
  }
  return still;
}

std::map<std::string, std::string> apply_effects(const Effects& effects,
                                                 const std::optional<StillActive>& still,
                                                 const Neighbours& neighbours,
                                                 std::int64_t window_s) {
  const Batch batch = plan_batch(effects, still, window_s);
  std::map<std::string, std::string> refresh_failures;
  const std::set<std::string> removing(batch.remove.begin(), batch.remove.end());
  for (const nft::MacFailure& failure : apply_batch(batch)) {
    if (removing.contains(failure.mac)) {
      logger()->warn("nft remove failed for {}: {}", failure.mac, failure.message);
    } else {
      refresh_failures.emplace(failure.mac, failure.message);
    }
  }
  tear_down(effects, still, neighbours);
  return refresh_failures;
}

}  // namespace taluvex::session
