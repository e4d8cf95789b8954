// Whether the device behind a request holds a connected session: an active voucher of the
// pool its segment may use, or an active access grant of a sub-vendo board, and its MAC in the
// authorized set. A row still active while its MAC is out of the set (the box restarted, the
// session daemon has not caught up) is no connection: the device is offered its resume card
// instead of a status page that would show it online. Any failure answers no (false, none),
// silently: an unknown device is sent to the login page.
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
  // Where the device stands now, not where the grant was made: on a registered sub-vendo
  // segment, whose board then takes the customer's coins.
  bool on_sub_vendo = false;
  bool operator==(const ActiveGrant&) const = default;
};
std::optional<ActiveGrant> active_grant_for_client(Client& client);
// A grant from a row that holds those columns by name (on_sub_vendo false).
ActiveGrant grant_from_row(const SQLite::Statement& row);

}  // namespace taluvex::portal
