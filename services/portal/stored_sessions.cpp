#include "portal/stored_sessions.hpp"

#include "common/base/db.hpp"

namespace taluvex::portal::stored_sessions {

void store(const Stored& session) {
  db::exec(
      "INSERT OR REPLACE INTO coin_sessions (client_ip, kind, mac, voucher_code, "
      "baseline_event_count, started_at) VALUES (?, ?, ?, ?, ?, ?)",
      session.client_ip, session.kind, session.mac, session.voucher_code,
      session.baseline_event_count, session.started_at);
}

void forget_in(SQLite::Database& conn, const std::string& kind, const std::string& client_ip) {
  db::statement(conn, "DELETE FROM coin_sessions WHERE client_ip = ? AND kind = ?", client_ip, kind)
      .exec();
}

void forget(const std::string& kind, const std::string& client_ip) {
  db::exec("DELETE FROM coin_sessions WHERE client_ip = ? AND kind = ?", client_ip, kind);
}

std::vector<Stored> read_all() {
  SQLite::Database conn = db::open_db(true);
  SQLite::Statement q(conn,
                      "SELECT kind, client_ip, mac, ifnull(voucher_code, ''), "
                      "baseline_event_count, started_at FROM coin_sessions ORDER BY started_at");
  std::vector<Stored> rows;
  while (q.executeStep()) {
    std::optional<std::string> mac;
    if (!q.getColumn(2).isNull()) mac = q.getColumn(2).getString();
    rows.push_back({q.getColumn(0).getString(), q.getColumn(1).getString(), std::move(mac),
                    q.getColumn(3).getString(), q.getColumn(4).getInt64(),
                    q.getColumn(5).getInt64()});
  }
  return rows;
}

}  // namespace taluvex::portal::stored_sessions
