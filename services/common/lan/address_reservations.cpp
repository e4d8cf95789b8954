#include "common/lan/address_reservations.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "common/base/ipv4.hpp"
#include "common/base/log.hpp"
#include "common/base/text.hpp"

namespace taluvex::address_reservations {

namespace {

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

Fields prepare(std::string_view mac, std::string_view ip, std::string_view label) {
  Fields f;
  f.mac = normalise_mac(mac);
  f.ip = canonical_ip(ip);
  f.label = text::cut(text::strip(label), LABEL_MAX);
  f.now = clock::now_unix();
  return f;
}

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

// Runs a write; the connection is closed before any failure leaves. Unique-index refusals
// become their reason codes; anything else is logged and thrown with the failure nested.
template <typename Write, typename Describe>
auto guarded_write(Write write, Describe describe) {
  try {
    return write();
  } catch (const ReservationError&) {
    throw;
  } catch (const SQLite::Exception& e) {
    if (std::string reason = taken_reason(e); !reason.empty()) throw ReservationError(reason);
    logger()->error("{} failed: {}", describe(), e.what());
    std::throw_with_nested(ReservationError(e.what()));
  } catch (const std::exception& e) {
    logger()->error("{} failed: {}", describe(), e.what());
    std::throw_with_nested(ReservationError(e.what()));
  }
}

std::int64_t insert_row(const Fields& f) {
  SQLite::Database conn = db::open_db(false);
  SQLite::Transaction txn(conn);
  SQLite::Statement q(conn,
                      "INSERT INTO address_reservations(mac, ip, label, created_at, updated_at) "
                      "VALUES (?, ?, ?, ?, ?)");
  q.bind(1, f.mac);
  q.bind(2, f.ip);
  q.bind(3, f.label);
  q.bind(4, f.now);
  q.bind(5, f.now);
  q.exec();
  const std::int64_t id = conn.getLastInsertRowid();
  txn.commit();
  return id;
}

void update_row(std::int64_t reservation_id, const Fields& f) {
  int changed = 0;
  {
    SQLite::Database conn = db::open_db(false);
    SQLite::Transaction txn(conn);
    SQLite::Statement q(conn,
                        "UPDATE address_reservations SET mac = ?, ip = ?, label = ?, "
                        "updated_at = ? WHERE id = ?");
    q.bind(1, f.mac);
    q.bind(2, f.ip);
    q.bind(3, f.label);
    q.bind(4, f.now);
    q.bind(5, reservation_id);
    changed = q.exec();
    txn.commit();
  }
  if (changed == 0) throw ReservationError("not_found");
}

}  // namespace

void init() {
  try {
    SQLite::Database conn = db::open_db(false);
    SQLite::Transaction txn(conn);
    conn.exec(SCHEMA_SQL);
    txn.commit();
  } catch (const std::exception& e) {
    logger()->warn("address_reservations.init failed: {}", e.what());
  }
}

std::string normalise_mac(std::string_view raw) {
  std::string digits;
  for (const char c : text::lower(text::strip(raw))) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) digits += c;
  }
  if (digits.size() != 12) {
    throw std::invalid_argument(
        "MAC address must have 12 hex digits (e.g. aa:bb:cc:dd:ee:ff), got " + text::repr(raw));
  }
  std::string mac;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    if (i > 0) mac += ':';
    mac.append(digits, i, 2);
  }
  return mac;
}

std::vector<Reservation> list_all() {
  std::vector<Reservation> rows;
  try {
    SQLite::Database conn = db::open_db(true);
    SQLite::Statement q(conn, SELECT_ROWS);
    while (q.executeStep()) rows.push_back(from_row(q));
  } catch (const std::exception& e) {
    logger()->warn("address_reservations.list_all failed: {}", e.what());
    return {};
  }
  std::sort(rows.begin(), rows.end(), [](const Reservation& a, const Reservation& b) {
    return std::pair(last_octet(a.ip), a.id) < std::pair(last_octet(b.ip), b.id);
  });
  return rows;
}

std::optional<Reservation> get(std::int64_t reservation_id) {
  try {
    SQLite::Database conn = db::open_db(true);
    SQLite::Statement q(conn, std::string(SELECT_ROWS) + " WHERE id = ?");
    q.bind(1, reservation_id);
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
    return 0;
  }
}

std::int64_t add(std::string_view mac, std::string_view ip, std::string_view label) {
  const Fields f = prepare(mac, ip, label);
  return guarded_write([&] { return insert_row(f); },
                       [&] { return fmt::format("address_reservations.add({}, {})", mac, ip); });
}

void update(std::int64_t reservation_id, std::string_view mac, std::string_view ip,
            std::string_view label) {
  const Fields f = prepare(mac, ip, label);
  guarded_write([&] { update_row(reservation_id, f); },
                [&] { return fmt::format("address_reservations.update({})", reservation_id); });
}

bool remove(std::int64_t reservation_id) {
  try {
    SQLite::Database conn = db::open_db(false);
    SQLite::Transaction txn(conn);
    SQLite::Statement q(conn, "DELETE FROM address_reservations WHERE id = ?");
    q.bind(1, reservation_id);
    const int removed = q.exec();
    txn.commit();
    return removed > 0;
  } catch (const std::exception& e) {
    logger()->error("address_reservations.delete({}) failed: {}", reservation_id, e.what());
    return false;
  }
}

}  // namespace taluvex::address_reservations
