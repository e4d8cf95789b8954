/*
 * Keeps each coin session as a coin_sessions row looked up by client address and kind, with a JSON
 * copy of the rates that were active when it began. The functions that take a connection run
 * inside the caller's transaction, so a sale can read the rates, write its vouchers and delete the
 * row as one unit. The others go through the shared database helpers, or, for the full listing, a
 * connection opened for that call.
 */
#include "portal/stored_sessions.hpp"

#include "common/base/db.hpp"
#include "common/base/json.hpp"

namespace taluvex::portal::stored_sessions {

namespace {

// The rates of a row, as rates_json keeps them; none when the row keeps none or they do not
// parse.
std::optional<std::vector<voucher::Rate>> rates_from(const SQLite::Column& column) {
  if (column.isNull()) return std::nullopt;
  // With exceptions turned off, text that does not parse comes back as a discarded value, which is
  // not an array and so ends at the next check.
  const nlohmann::json kept = nlohmann::json::parse(column.getString(), nullptr, false);
  if (!kept.is_array()) return std::nullopt;
  std::vector<voucher::Rate> rates;
  // A missing key or a wrong type in one rate drops the whole list, so a session is not priced
  // from part of its rates.
  try {
    for (const nlohmann::json& r : kept) {
      rates.push_back({.coins = r.at("coins").get<std::int64_t>(),
                       .minutes = r.at("minutes").get<std::int64_t>(),
                       .validity_minutes = r.at("validity_minutes").get<std::int64_t>(),
                       .name = r.at("name").get<std::string>(),
                       .locked = r.at("locked").get<std::int64_t>() != 0});
    }
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  // An empty array gives an empty list, not none: a session started with no active rate stays
  // distinct from one that kept no rates.
  return rates;
}

// The address is bound first and the kind second, the reverse of the parameter order in the
// functions below. Both are strings, so the compiler would not notice a swap.
constexpr const char* RATES_SQL =
    "SELECT rates_json FROM coin_sessions WHERE client_ip = ? AND kind = ?";

}  // namespace

void store(const Stored& session) {
  // The active rates are read in the same statement: the session prices from the rates it
  // started with.
  db::exec(
      "INSERT OR REPLACE INTO coin_sessions (client_ip, kind, mac, voucher_code, "
      "baseline_event_count, started_at, rates_json) VALUES (?, ?, ?, ?, ?, ?, "
      "(SELECT json_group_array(json_object('coins', coins, 'minutes', minutes, "
      "'validity_minutes', validity_minutes, 'name', name, 'locked', locked)) "
      "FROM (SELECT * FROM rates WHERE active = 1 ORDER BY coins ASC)))",
      session.client_ip, session.kind, session.mac, session.voucher_code,
      session.baseline_event_count, session.started_at);
}

std::optional<std::vector<voucher::Rate>> rates_in(SQLite::Database& conn,
                                                    const std::string& kind,
                                                    const std::string& client_ip) {
  SQLite::Statement q = db::statement(conn, RATES_SQL, client_ip, kind);
  if (!q.executeStep()) return std::nullopt;
  return rates_from(q.getColumn(0));
}

std::optional<std::vector<voucher::Rate>> rates_of(const std::string& kind,
                                                   const std::string& client_ip) {
  db::SharedRead q(RATES_SQL);
  db::bind_all(*q, client_ip, kind);
  if (!q->executeStep()) return std::nullopt;
  return rates_from(q->getColumn(0));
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
    // A NULL mac stays none, while a NULL voucher code becomes an empty string in the query.
    if (!q.getColumn(2).isNull()) mac = q.getColumn(2).getString();
    rows.push_back({q.getColumn(0).getString(), q.getColumn(1).getString(), std::move(mac),
                    q.getColumn(3).getString(), q.getColumn(4).getInt64(),
                    q.getColumn(5).getInt64()});
  }
  return rows;
}

}  // namespace taluvex::portal::stored_sessions
