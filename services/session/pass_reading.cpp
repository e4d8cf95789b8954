/*
 * Holds the one reading a pass works from: a time, the voucher and grant rows, and the snapshots.
 * get reads it once and refresh renews the present devices once; later calls return the stored
 * result, so a second refresh ignores its window_s and mark. Since refresh uses the same deciders
 * on the same reading, it renews the grants that the grant pass then bills.
 */
#include "session/pass_reading.hpp"

#include "common/base/clock.hpp"
#include "common/base/text.hpp"

namespace taluvex::session {

const Reading& PassReading::get(SQLite::Database& conn) {
  if (reading_) return *reading_;
  Reading r;
  r.now = clock::now_unix();
  r.vouchers = read_voucher_rows(conn, r.now);
  r.grants = read_grant_rows(conn, r.now);
  r.snapshots = take_snapshots();
  const std::optional<std::set<std::string>>& near = r.snapshots.neighbours.present_macs();
  if (r.snapshots.authorized && near) {
    // A device in lapsed_by_us_ that is still a neighbour counts as authorized; otherwise the
    // deciders would take it for gone and end its session.
    for (const std::string& mac : lapsed_by_us_) {
      if (near->contains(mac)) r.snapshots.authorized->insert(mac);
    }
  }
  // Stored only once complete, so a read that throws leaves nothing behind and the next get starts
  // afresh.
  return reading_.emplace(std::move(r));
}

const RefreshFailures& PassReading::refresh(SQLite::Database& conn, std::int64_t window_s,
                                            RefreshMark& mark) {
  if (refreshed_) return *refreshed_;
  const Reading& r = get(conn);
  const std::optional<std::set<std::string>>& near = r.snapshots.neighbours.present_macs();
  std::vector<std::string> vouchers;
  for (const VoucherRow& row : r.vouchers.active) {
    if (decide_voucher(row, r.snapshots.authorized, near, r.now) == VoucherRule::present) {
      vouchers.push_back(row.mac);
    }
  }
  std::vector<std::string> grants;
  for (const GrantRow& row : r.grants.active) {
    if (decide_grant(row, r.snapshots.authorized, near, r.now) == GrantCase::present) {
      grants.push_back(row.mac);
    }
  }
  RefreshFailures failures;
  if (!vouchers.empty() || !grants.empty()) {
    std::vector<std::map<std::string, std::string>> both =
        renew_held(conn, {vouchers, grants}, window_s, mark);
    failures.vouchers = std::move(both[0]);
    failures.grants = std::move(both[1]);
  }
  return refreshed_.emplace(std::move(failures));
}

StillActive active_at_reading(const Reading& r, const std::set<const void*>& ended) {
  StillActive still;
  const auto hold = [&](const void* row, const std::string& mac, std::string_view ip) {
    // Rows are told apart by address, so ended must point into this same reading. A MAC shared
    // with a row that has not ended is still held.
    if (ended.contains(row)) return;
    if (!mac.empty()) still.macs.insert(mac);
    const std::string address(text::strip(ip));
    if (!address.empty()) still.ips.insert(address);
  };
  for (const VoucherRow& row : r.vouchers.active) hold(&row, row.mac, row.client_ip.value_or(""));
  for (const GrantRow& row : r.grants.active) hold(&row, row.mac, row.client_ip);
  return still;
}

}  // namespace taluvex::session
