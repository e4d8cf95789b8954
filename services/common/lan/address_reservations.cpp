/*
 * Stores the operator's DHCP reservations in one SQLite table and reads them back ordered for
 * display. A write first passes its input through prepare, which checks and normalises it before a
 * connection is opened; the table's unique indexes then decide whether the MAC or address is free.
 * write_failed turns such a refusal into a reason code the caller can act on. The reads differ in
 * how they fail: list_all, get and count answer as if nothing were there, while read_all throws,
 * so that an unreadable table is not taken for an empty one.
 */
#include "common/lan/address_reservations.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "common/base/ipv4.hpp"
#include "common/base/log.hpp"
#include "common/base/mac.hpp"
#include "common/base/text.hpp"

namespace taluvex::address_reservations {

namespace {

constexpr const char* TABLE = "address_reservations";
// Has no ORDER BY or closing semicolon because get appends its WHERE clause. from_row looks
// columns up by these names, so the two must change together.
constexpr const char* SELECT_ROWS =
    "SELECT id, mac, ip, label, created_at, updated_at FROM address_reservations";

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> l = log::get("common.address_reservations");
  return l;
}

// What add and update store, prepared before the database is touched.
struct Fields {
  std::string mac;
  std::string ip;
  std::string label;
  std::int64_t now = 0;
};

// The address goes verbatim into a dhcp-host line of a file dnsmasq reads as root: only a
// canonical dotted quad may be stored, never text that could carry a line break.
std::string canonical_ip(std::string_view ip) {
  const std::optional<std::uint32_t> address = ipv4::parse_address(text::strip(ip));
  if (!address) throw ReservationError("ip_invalid");
  return ipv4::format(*address);
}

// Storing one spelling per MAC is what lets the unique index catch the same device entered in
// another form.
std::string canonical_mac(std::string_view raw) {
  std::optional<std::string> mac = mac::canonical(raw);
  if (!mac) {
    throw std::invalid_argument(
        "MAC address must have 12 hex digits (e.g. aa:bb:cc:dd:ee:ff), got " + text::repr(raw));
  }
  return std::move(*mac);
}

// The MAC is checked first, so its error wins when the address is bad too. The clock is read once,
// which gives a new row equal created_at and updated_at.
Fields prepare(std::string_view mac, std::string_view ip, std::string_view label) {
  Fields f;
  f.mac = canonical_mac(mac);
  f.ip = canonical_ip(ip);
  f.label = text::cut(text::strip(label), LABEL_MAX);
  f.now = clock::now_unix();
  return f;
}

// The statement must stand on a row, that is, executeStep has just returned true.
Reservation from_row(SQLite::Statement& q) {
  return {q.getColumn("id").getInt64(),         q.getColumn("mac").getString(),
          q.getColumn("ip").getString(),        q.getColumn("label").getString(),
          q.getColumn("created_at").getInt64(), q.getColumn("updated_at").getInt64()};
}

std::int64_t last_octet(const std::string& ip) {
  const std::size_t dot = ip.rfind('.');
  const std::string_view tail =
      dot == std::string::npos ? std::string_view(ip) : std::string_view(ip).substr(dot + 1);
  return text::parse_int(tail).value_or(UNSORTABLE_OCTET);
}

// The reason for a write refused by one of the unique indexes, empty for any other failure.
// SQLite names the column: "UNIQUE constraint failed: address_reservations.mac".
std::string taken_reason(const SQLite::Exception& e) {
  if (!db::is_unique_violation(e)) return "";
  const std::string_view message = e.what();
  if (message.find("address_reservations.mac") != std::string_view::npos) return "mac_taken";
  if (message.find("address_reservations.ip") != std::string_view::npos) return "ip_taken";
  return "";
}

// A failed write, called from its handler (the connection already closed): a unique index's
// refusal becomes its reason code; anything else is logged and thrown with the failure nested.
[[noreturn]] void write_failed(const std::exception& e, const std::string& what) {
  // Only an SQLite exception can carry a unique index's refusal, so other types go straight to the
  // log.
  if (const auto* refused = dynamic_cast<const SQLite::Exception*>(&e)) {
    if (std::string reason = taken_reason(*refused); !reason.empty())
      throw ReservationError(reason);
  }
  logger()->error("{} failed: {}", what, e.what());
  // Nests the exception now being handled, which is why this function must be called from inside a
  // catch block.
  std::throw_with_nested(ReservationError(e.what()));
}

std::vector<Reservation> sorted_rows(SQLite::Database& conn) {
  std::vector<Reservation> rows;
  SQLite::Statement q(conn, SELECT_ROWS);
  while (q.executeStep()) rows.push_back(from_row(q));
  std::sort(rows.begin(), rows.end(), [](const Reservation& a, const Reservation& b) {
    // std::sort does not keep the order of equal elements; the id as second key makes the order of
    // ties fixed.
    return std::pair(last_octet(a.ip), a.id) < std::pair(last_octet(b.ip), b.id);
  });
  return rows;
}

}  // namespace

void init() {
  try {
    SQLite::Database conn = db::open_db(false);
    // The table and both indexes appear together: if a statement throws, the transaction is rolled
    // back when it goes out of scope. The schema's IF NOT EXISTS lets init run at every start.
    SQLite::Transaction txn(conn);
    conn.exec(SCHEMA_SQL);
    txn.commit();
  } catch (const std::exception& e) {
    logger()->warn("address_reservations.init failed: {}", e.what());
  }
}

std::vector<Reservation> list_all() {
  try {
    SQLite::Database conn = db::open_db(true);
    return sorted_rows(conn);
  } catch (const std::exception& e) {
    logger()->warn("address_reservations.list_all failed: {}", e.what());
    return {};
  }
}

std::vector<Reservation> read_all() {
  SQLite::Database conn = db::open_db(true);
  // Tells a table not yet created, which is a true "none", from a failed read, which must throw.
  if (!conn.tableExists(TABLE)) return {};
  return sorted_rows(conn);
}

std::optional<Reservation> get(std::int64_t reservation_id) {
  try {
    SQLite::Database conn = db::open_db(true);
    SQLite::Statement q =
        db::statement(conn, std::string(SELECT_ROWS) + " WHERE id = ?", reservation_id);
    if (q.executeStep()) return from_row(q);
  } catch (const std::exception& e) {
    logger()->warn("address_reservations.get({}) failed: {}", reservation_id, e.what());
  }
  return std::nullopt;
}

std::int64_t count() {
  try {
    SQLite::Database conn = db::open_db(true);
    return conn.execAndGet("SELECT COUNT(*) FROM address_reservations").getInt64();
  } catch (const std::exception&) {
    // A missing table ends up here too and counts as 0.
    return 0;
  }
}

std::int64_t add(std::string_view mac, std::string_view ip, std::string_view label) {
  // Stands outside the try so that bad input reaches the caller as thrown, without being logged
  // and wrapped by write_failed as a database failure.
  const Fields f = prepare(mac, ip, label);
  try {
    SQLite::Database conn = db::open_db(false);
    db::exec_in(conn,
                "INSERT INTO address_reservations(mac, ip, label, created_at, updated_at) "
                "VALUES (?, ?, ?, ?, ?)",
                f.mac, f.ip, f.label, f.now, f.now);
    // SQLite keeps the last row id per connection, so the insert has to run on this same conn.
    return conn.getLastInsertRowid();
  } catch (const std::exception& e) {
    write_failed(e, fmt::format("address_reservations.add({}, {})", mac, ip));
  }
}

void update(std::int64_t reservation_id, std::string_view mac, std::string_view ip,
            std::string_view label) {
  const Fields f = prepare(mac, ip, label);
  int changed = 0;
  try {
    changed = db::exec(
        "UPDATE address_reservations SET mac = ?, ip = ?, label = ?, updated_at = ? WHERE id = ?",
        f.mac, f.ip, f.label, f.now, reservation_id);
  } catch (const std::exception& e) {
    write_failed(e, fmt::format("address_reservations.update({})", reservation_id));
  }
  // SQLite counts a matched row even if its values stay the same, so saving a row unchanged is not
  // "not_found".
  if (changed == 0) throw ReservationError("not_found");
}

bool remove(std::int64_t reservation_id) {
  try {
    // An id that matches no row gives false without a log line; only an exception is logged.
    return db::exec("DELETE FROM address_reservations WHERE id = ?", reservation_id) > 0;
  } catch (const std::exception& e) {
    logger()->error("address_reservations.delete({}) failed: {}", reservation_id, e.what());
    return false;
  }
}

}  // namespace taluvex::address_reservations
