/*
 * Collects the MACs and addresses of active vouchers and grants, or checks a single MAC against
 * them. The two set readers share one query over both tables and let the sets drop duplicates,
 * while holds_mac asks the database directly. Errors pass to the caller throughout.
 */
#include "common/access/still_active.hpp"

#include <SQLiteCpp/Statement.h>

#include "common/base/mac.hpp"
#include "common/base/text.hpp"
#include "common/config/schema.hpp"

namespace taluvex::still_active {

namespace {

// The given columns of every active voucher and grant; the MAC first.
template <typename Row>
void each_active(SQLite::Database& conn, const char* columns, Row&& row) {
  // The column list is pasted into the SQL as text, so it must be a literal from this code and
  // never outside input.
  SQLite::Statement q(conn, std::string("SELECT ") + columns +
                                " FROM vouchers WHERE status='active' UNION ALL SELECT " + columns +
                                " FROM guest_grants WHERE status='active'");
  while (q.executeStep()) row(mac::folded(q.getColumn(0).getText()), q);
}

}  // namespace

StillActive read_still_active(SQLite::Database& conn) {
  StillActive still;
  each_active(conn, "mac, client_ip", [&](std::string mac, SQLite::Statement& q) {
    const std::string ip(text::strip(q.getColumn(1).getString()));
    // MAC and address are judged separately, so a row lacking one still contributes the other.
    if (!mac.empty()) still.macs.insert(std::move(mac));
    if (!ip.empty()) still.ips.insert(ip);
  });
  return still;
}

std::set<std::string> read_active_macs(SQLite::Database& conn) {
  std::set<std::string> macs;
  each_active(conn, "mac", [&](std::string mac, SQLite::Statement&) {
    if (!mac.empty()) macs.insert(std::move(mac));
  });
  return macs;
}

bool holds_mac(SQLite::Database& conn, std::string_view mac) {
  const std::string folded = mac::folded(mac);
  // An empty MAC names no device and must not match rows stored without one.
  if (folded.empty()) return false;
  // Built once and reused. Both halves name ?1, so a single bind serves them.
  static const std::string sql =
      std::string("SELECT EXISTS (SELECT 1 FROM vouchers WHERE status = 'active' AND ") +
      schema::FOLDED_MAC_SQL +
      " = ?1) OR EXISTS (SELECT 1 FROM guest_grants WHERE status = 'active' AND " +
      schema::FOLDED_MAC_SQL + " = ?1)";
  SQLite::Statement q(conn, sql);
  q.bind(1, folded);
  // A SELECT of EXISTS always yields one row, so the step's result needs no check.
  q.executeStep();
  return q.getColumn(0).getInt() != 0;
}

}  // namespace taluvex::still_active
