#include "common/access/still_active.hpp"

#include <SQLiteCpp/Statement.h>

#include "common/base/mac.hpp"
#include "common/base/text.hpp"
#include "common/config/schema.hpp"

namespace taluvex::still_active {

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

bool holds_mac(SQLite::Database& conn, std::string_view mac) {
  const std::string folded = mac::folded(mac);
  if (folded.empty()) return false;
  static const std::string sql =
      std::string("SELECT EXISTS (SELECT 1 FROM vouchers WHERE status = 'active' AND ") +
      schema::FOLDED_MAC_SQL +
      " = ?1) OR EXISTS (SELECT 1 FROM guest_grants WHERE status = 'active' AND " +
      schema::FOLDED_MAC_SQL + " = ?1)";
  SQLite::Statement q(conn, sql);
  q.bind(1, folded);
  q.executeStep();
  return q.getColumn(0).getInt() != 0;
}

}  // namespace taluvex::still_active
