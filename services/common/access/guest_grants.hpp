// The store behind the router-API emulator: access grants of sub-vendo customers (one row of
// guest_grants per hotspot user a board creates) and the router user profiles the boards print
// and adjust. A grant is a row and nothing more: the firewall, the shaper and the timers belong
// to the callers.
//
// Grants are keyed by (VLAN, name). Router ids are "*" and the upper-case hex row id. The
// lifecycle's MAC arguments are trimmed and lower-cased before use; stored MACs are compared
// in lower case.
//
// Two failure styles. What serves the router API (creation, look-ups, router-id updates and
// deletes, profiles) lets database errors reach the caller, so a board gets a protocol failure
// instead of a misleading empty answer. The lifecycle, the operator's deletes and the queries
// log one warning under "common.guest_grants" and answer empty.
#pragma once

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace taluvex::guest_grants {

// One row of guest_grants.
struct Grant {
  std::int64_t id = 0;
  std::int64_t vlan = 0;
  std::string ros_id;
  std::string name;
  std::string password;
  std::string profile;
  std::string server;
  std::int64_t limit_uptime_s = 0;  // 0 = no cap
  std::string comment;
  std::string mac;                         // empty until the first activation
  std::optional<std::int64_t> expires_at;  // none = only the cap applies
  std::string status = "idle";             // idle, active, paused, expired, revoked
  std::int64_t manual_pause = 0;
  std::int64_t used_s = 0;
  std::string client_ip;
  std::optional<std::int64_t> last_seen_at;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  bool operator==(const Grant&) const = default;
};

// One row of rosapi_profiles.
struct Profile {
  std::int64_t id = 0;
  std::int64_t vlan = 0;
  std::string ros_id;
  std::string name;
  std::string rate_limit;
  std::string keepalive_timeout;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  bool operator==(const Profile&) const = default;
};

class GrantError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A grant with this (VLAN, name) exists already; the message is the name.
class GrantExists : public GrantError {
 public:
  explicit GrantExists(const std::string& name) : GrantError(name), name_(name) {}
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// Values of a partial update, by column name, in the caller's order. Names outside the
// updatable set are dropped; a name given twice keeps its last value.
using Value = std::variant<std::nullptr_t, std::int64_t, std::string>;
using NamedValues = std::vector<std::pair<std::string, Value>>;

// Creates both tables, their indexes and the columns later versions added. Never throws.
void init();

// Throws GrantExists on a duplicate (VLAN, name), GrantError when the values cannot be
// prepared or the insert fails otherwise; opening and committing errors pass unchanged.
Grant create_grant(std::int64_t vlan, const std::string& name, const std::string& password = "",
                   const std::string& profile = "", const std::string& server = "",
                   std::int64_t limit_uptime_s = 0, const std::string& comment = "");

// The same in a transaction of its own on the caller's connection.
Grant create_grant_in(SQLite::Database& conn, std::int64_t vlan, const std::string& name,
                      const std::string& password = "", const std::string& profile = "",
                      const std::string& server = "", std::int64_t limit_uptime_s = 0,
                      const std::string& comment = "");

// The board's sale comment "<uptime>m|<coinsPaid>|<vendoName>|<validity>m". A missing,
// short or garbled field gives none or 0. expires_from_comment throws GrantError when the
// deadline does not fit in 64 bits.
std::optional<std::int64_t> expires_from_comment(std::string_view comment, std::int64_t base_ts);
std::int64_t validity_minutes_from_comment(std::string_view comment);
std::int64_t coins_paid_from_comment(std::string_view comment);

// The wall clock stepped: the validity deadlines of the grants not expired were taken on the
// old clock and move by the step, on the caller's connection (its errors reach the caller).
// The number of rows moved.
int shift_deadlines(SQLite::Database& conn, std::int64_t step_s);

// Lifecycle. Refusals and failures both answer empty; failures also log.
std::optional<Grant> activate_grant(std::int64_t vlan, const std::string& name,
                                    std::string_view mac, const std::string& client_ip = "");
std::int64_t manual_pause_grant(std::string_view mac);

// The same activation in two steps, for a caller that puts the device online in between, so
// that a grant is never active while its MAC is outside the authorized set. Both let database
// errors through. The grant activate_grant would activate now for the device, or none (no
// such grant, or refused):
std::optional<Grant> activatable_grant(std::int64_t vlan, const std::string& name,
                                       std::string_view mac);
// The activation on the caller's connection, inside its transaction; none when refused then.
// resume_only refuses every grant but one paused by a disconnect (paused, manual_pause 0).
std::optional<Grant> activate_grant_in(SQLite::Database& conn, std::int64_t vlan,
                                       const std::string& name, std::string_view mac,
                                       const std::string& client_ip, std::int64_t now,
                                       bool resume_only = false);
// The customer's Pause also holds the device's grants that a disconnect paused: they get
// manual_pause 1, so that MAC auto-reconnect does not bring one back. On the caller's
// connection, inside its transaction; database errors reach the caller.
std::int64_t hold_paused_grants_in(SQLite::Database& conn, std::string_view mac, std::int64_t now);
// Pauses the device's active grants but keep_id as a disconnect does (paused, manual_pause
// 0, last seen now), so that MAC auto-reconnect resumes them later: a device holds one active
// session at a time. Returns how many it paused. The first form runs on the caller's
// connection, inside the caller's transaction, and lets database errors through; the second
// commits on a connection of its own and logs a failure as a warning, answering 0.
std::int64_t pause_other_grants_in(SQLite::Database& conn, std::string_view mac,
                                   std::optional<std::int64_t> keep_id, std::int64_t now);
std::int64_t pause_other_grants(std::string_view mac, std::optional<std::int64_t> keep_id = {});
std::optional<Grant> find_resumable_grant(std::string_view mac);
// The record as it was before the revocation.
std::optional<Grant> revoke_grant(std::int64_t vlan, const std::string& name);

// Router-API operations on grants; database errors reach the caller.
std::optional<Grant> get_grant_by_name(std::int64_t vlan, const std::string& name);
std::optional<Grant> get_grant_by_ros_id(std::int64_t vlan, const std::string& ros_id);
std::vector<Grant> list_grants(std::int64_t vlan);
// Updatable: limit_uptime_s, comment, password, profile, server, mac, expires_at. A new
// comment without expires_at derives expires_at from the grant's creation time. True when the
// grant exists.
bool update_grant_by_ros_id(std::int64_t vlan, const std::string& ros_id,
                            const NamedValues& values);
bool delete_grant_by_ros_id(std::int64_t vlan, const std::string& ros_id);
// The same on the caller's connection (the router API's kept one); a write runs in a
// transaction of its own on it.
std::optional<Grant> get_grant_by_name_in(SQLite::Database& conn, std::int64_t vlan,
                                          const std::string& name);
std::optional<Grant> get_grant_by_ros_id_in(SQLite::Database& conn, std::int64_t vlan,
                                            const std::string& ros_id);
std::vector<Grant> list_grants_in(SQLite::Database& conn, std::int64_t vlan);
bool update_grant_by_ros_id_in(SQLite::Database& conn, std::int64_t vlan, const std::string& ros_id,
                               const NamedValues& values);
bool delete_grant_by_ros_id_in(SQLite::Database& conn, std::int64_t vlan,
                               const std::string& ros_id);

// The operator's deletes; failures log and answer false or 0.
bool delete_grant(std::int64_t vlan, const std::string& name);
std::int64_t delete_inactive_grants();

// Router profiles; database errors reach the caller.
std::optional<Profile> get_profile_by_name(std::int64_t vlan, const std::string& name);
std::optional<Profile> get_profile_by_ros_id(std::int64_t vlan, const std::string& ros_id);
std::vector<Profile> list_profiles(std::int64_t vlan);
// Throws GrantError when the insert fails for another reason than a concurrent creation.
Profile get_or_create_profile(std::int64_t vlan, const std::string& name);
// Updatable: rate_limit, keepalive_timeout. True when the profile exists.
bool update_profile_by_ros_id(std::int64_t vlan, const std::string& ros_id,
                              const NamedValues& values);
// The same on the caller's connection; a write runs in a transaction of its own on it.
std::optional<Profile> get_profile_by_name_in(SQLite::Database& conn, std::int64_t vlan,
                                              const std::string& name);
std::optional<Profile> get_profile_by_ros_id_in(SQLite::Database& conn, std::int64_t vlan,
                                                const std::string& ros_id);
std::vector<Profile> list_profiles_in(SQLite::Database& conn, std::int64_t vlan);
Profile get_or_create_profile_in(SQLite::Database& conn, std::int64_t vlan,
                                 const std::string& name);
bool update_profile_by_ros_id_in(SQLite::Database& conn, std::int64_t vlan,
                                 const std::string& ros_id, const NamedValues& values);

// Queries for the operator's views, across every VLAN; failures log and answer empty.
std::vector<Grant> list_all_grants();  // newest first
std::vector<Grant> list_active_grants();
// The grants in one of the statuses, newest first, on the caller's connection (so that a view
// reads them beside its other rows) and without the grants of every status ever kept;
// database errors reach the caller.
std::vector<Grant> list_grants_with_status(SQLite::Database& conn,
                                           const std::vector<std::string>& statuses);

struct GrantPage {
  std::vector<Grant> grants;
  std::int64_t total = 0;  // every grant matching the filters, not just this page
};
// status "all" or empty: no status filter. search: name prefix or MAC substring, ASCII case
// ignored. A negative offset counts as 0; a negative limit returns every row from the offset.
GrantPage query_grants(const std::string& status = "all", const std::string& search = "",
                       std::int64_t offset = 0, std::int64_t limit = 50);

// Grants per status for a search; an empty status counts as idle, an unknown one only in all.
struct StatusCounts {
  std::int64_t all = 0;
  std::int64_t active = 0;
  std::int64_t idle = 0;
  std::int64_t paused = 0;
  std::int64_t expired = 0;
  std::int64_t revoked = 0;

  bool operator==(const StatusCounts&) const = default;
};
StatusCounts status_counts(const std::string& search = "");

}  // namespace taluvex::guest_grants
