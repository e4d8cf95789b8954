// The operator's static DHCP reservations: one MAC bound to one IPv4 address, for the
// operator's own equipment. The store only stores: whether an address suits a segment is the
// caller's check, and a change is live only once the caller has re-rendered the dnsmasq file
// and restarted dnsmasq. Every call opens and closes its own connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace taluvex::address_reservations {

// This module is the table's only creator.
inline constexpr const char* SCHEMA_SQL = R"sql(
CREATE TABLE IF NOT EXISTS address_reservations (
    id          INTEGER PRIMARY KEY AUTOINCREMENT,
    mac         TEXT NOT NULL,
    ip          TEXT NOT NULL,
    label       TEXT NOT NULL DEFAULT '',
    created_at  INTEGER NOT NULL,
    updated_at  INTEGER NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_address_res_mac ON address_reservations(mac);
CREATE UNIQUE INDEX IF NOT EXISTS idx_address_res_ip ON address_reservations(ip);
)sql";

inline constexpr std::size_t LABEL_MAX = 50;  // code points
// Sort key of an address whose last part is not a number: after every real address.
inline constexpr std::int64_t UNSORTABLE_OCTET = 99999;

struct Reservation {
  std::int64_t id = 0;
  std::string mac;  // aa:bb:cc:dd:ee:ff
  std::string ip;
  std::string label;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

// what() is the reason: "mac_taken", "ip_taken", "not_found", "ip_invalid", or the message of
// an unexpected database failure (then nested, see std::rethrow_if_nested).
class ReservationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  std::string reason() const { return what(); }
};

// Creates the table and its two unique indexes. Never throws; a failure is logged.
void init();

// Sorted by the number after the address's last dot (stable: ties keep id order). Never
// throws: a failure is logged and gives an empty list. For display.
std::vector<Reservation> list_all();
// The same for code that writes or moves something from the answer: a failed read throws the
// database's error instead of answering "no reservations". A table that init has not created
// yet holds no reservation and gives an empty list.
std::vector<Reservation> read_all();
// Absent when no row has the id, or (logged) when the read fails.
std::optional<Reservation> get(std::int64_t reservation_id);
// 0 on any failure, silently.
std::int64_t count();

// The MAC through mac::canonical (std::invalid_argument "MAC address must have 12 hex digits
// (e.g. aa:bb:cc:dd:ee:ff), got '<mac>'" reaches the caller before anything is written),
// the address trimmed and required to be a strict dotted quad (ReservationError "ip_invalid"
// otherwise: the text ends up in a file dnsmasq reads), the label trimmed and cut to
// LABEL_MAX code points. Other failures throw ReservationError.
std::int64_t add(std::string_view mac, std::string_view ip, std::string_view label = "");
// As add, for an existing row; "not_found" when no row has the id. created_at is kept.
void update(std::int64_t reservation_id, std::string_view mac, std::string_view ip,
            std::string_view label = "");
// True when a row was removed. Never throws; a failure is logged and gives false.
bool remove(std::int64_t reservation_id);

}  // namespace taluvex::address_reservations
