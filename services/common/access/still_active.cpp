#include "common/access/still_active.hpp"

#include <SQLiteCpp/Statement.h>

#include "common/base/mac.hpp"
#include "common/base/text.hpp"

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

}  // namespace taluvex::still_active
