// Whether the device behind a request holds a connected session: an active voucher of the
// pool its segment may use, or an active access grant of a sub-vendo board. Only the status
// column counts. Any failure answers no (false, none), silently: an unknown device is sent
// to the login page.
#pragma once

#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <optional>
#include <string>

#include "portal/identity.hpp"

namespace taluvex::portal {

bool has_active_voucher_for_client(Client& client);

// The newest active grant on the device's MAC, whatever segment the device is on now.
struct ActiveGrant {
  std::string name;  // the code the customer entered
  std::int64_t vlan = 0;
  std::string mac;
  std::int64_t limit_uptime_s = 0;
  std::int64_t used_s = 0;
  std::optional<std::int64_t> expires_at;
  std::optional<std::int64_t> last_seen_at;
  std::int64_t created_at = 0;
  bool operator==(const ActiveGrant&) const = default;
};
std::optional<ActiveGrant> active_grant_for_client(Client& client);
// A grant from a row that holds those columns by name.
ActiveGrant grant_from_row(const SQLite::Statement& row);

}  // namespace taluvex::portal
