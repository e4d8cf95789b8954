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
  return reading_.emplace(std::move(r));
}

StillActive active_at_reading(const Reading& r, const std::set<const void*>& ended) {
  StillActive still;
  const auto hold = [&](const void* row, const std::string& mac, std::string_view ip) {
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
