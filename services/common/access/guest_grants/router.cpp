// Look-ups, updates and deletes by router id or name. Every look-up includes the VLAN, so a
// board on one segment cannot reach another segment's grants, not even by guessing ids.
#include <string>
#include <string_view>

#include "common/base/db.hpp"
#include "common/access/guest_grants.hpp"
#include "common/access/guest_grants/internal.hpp"

namespace taluvex::guest_grants {

using namespace internal;

namespace {

constexpr const char* COMMENT = "comment";
constexpr const char* EXPIRES_AT = "expires_at";
// These are the columns that update_grant_by_ros_id_in hands to changes_within; vlan, ros_id,
// name, status and created_at are not among them.
constexpr const char* GRANT_UPDATABLE[] = {
    "limit_uptime_s", COMMENT, "password", "profile", "server", "mac", EXPIRES_AT,
};

// The result points into the vector, so it holds only until the vector grows. Names are compared
// as text, the first match wins, and null means the update does not touch the column.
const Change* find_change(const std::vector<Change>& changes, std::string_view column) {
  for (const Change& c : changes) {
    if (column == c.column) return &c;
  }
  return nullptr;
}

// A comment may arrive as a number, so 30 becomes "30". A value that is neither text nor integer,
// null included, reads as empty text.
std::string comment_text(const Value& value) {
  if (const auto* str = std::get_if<std::string>(&value)) return *str;
  if (const auto* number = std::get_if<std::int64_t>(&value)) return std::to_string(*number);
  return "";
}

// A new comment brings a new validity deadline, measured from the sale as at creation.
void derive_expiry(SQLite::Database& conn, std::vector<Change>& changes, std::int64_t vlan,
                   const std::string& ros_id) {
  const Change* comment = find_change(changes, COMMENT);
  // An expires_at given in the same update wins over the derived one.
  if (!comment || find_change(changes, EXPIRES_AT)) return;
  // The sale time is taken from the stored row, read on the connection that will also carry out
  // the update.
  const auto grant = get_grant_by_ros_id_in(conn, vlan, ros_id);
  if (!grant) return;
  const auto deadline = expires_from_comment(comment_text(comment->value), grant->created_at);
  // The value starts as null, so a comment that yields no deadline clears the old one instead of
  // leaving it in force.
  Change expiry{EXPIRES_AT, nullptr};
  if (deadline) expiry.value = *deadline;
  // Growing the vector can move its elements, so the comment pointer must not be used after this.
  changes.push_back(std::move(expiry));
}

}  // namespace

// Works on the caller's connection and therefore sees writes that connection has not committed
// yet; get_grant_by_name opens a connection of its own.
std::optional<Grant> get_grant_by_name_in(SQLite::Database& conn, std::int64_t vlan,
                                          const std::string& name) {
  SQLite::Statement query =
      db::statement(conn, "SELECT * FROM guest_grants WHERE vlan = ? AND name = ?", vlan, name);
  return read_first_grant(query);
}

std::optional<Grant> get_grant_by_name(std::int64_t vlan, const std::string& name) {
  SQLite::Database conn = db::open_db(true);
  return get_grant_by_name_in(conn, vlan, name);
}

std::optional<Grant> get_grant_by_ros_id_in(SQLite::Database& conn, std::int64_t vlan,
                                            const std::string& ros_id) {
  SQLite::Statement query = db::statement(
      conn, "SELECT * FROM guest_grants WHERE vlan = ? AND ros_id = ?", vlan, ros_id);
  return read_first_grant(query);
}

std::optional<Grant> get_grant_by_ros_id(std::int64_t vlan, const std::string& ros_id) {
  SQLite::Database conn = db::open_db(true);
  return get_grant_by_ros_id_in(conn, vlan, ros_id);
}

std::vector<Grant> list_grants_in(SQLite::Database& conn, std::int64_t vlan) {
  SQLite::Statement query =
      db::statement(conn, "SELECT * FROM guest_grants WHERE vlan = ? ORDER BY id", vlan);
  return read_grants(query);
}

std::vector<Grant> list_grants(std::int64_t vlan) {
  SQLite::Database conn = db::open_db(true);
  return list_grants_in(conn, vlan);
}

bool update_grant_by_ros_id_in(SQLite::Database& conn, std::int64_t vlan, const std::string& ros_id,
                               const NamedValues& values) {
  auto changes = changes_within(values, GRANT_UPDATABLE);
  // With nothing to change there is no write, and the result only says whether the grant exists.
  if (changes.empty()) return get_grant_by_ros_id_in(conn, vlan, ros_id).has_value();
  // This has to come before the write, so that the comment and its deadline go out in one update.
  derive_expiry(conn, changes, vlan, ros_id);
  return update_by_ros_id(conn, "guest_grants", changes, vlan, ros_id);
}

bool update_grant_by_ros_id(std::int64_t vlan, const std::string& ros_id,
                            const NamedValues& values) {
  SQLite::Database conn = db::open_db();
  return update_grant_by_ros_id_in(conn, vlan, ros_id, values);
}

bool delete_grant_by_ros_id_in(SQLite::Database& conn, std::int64_t vlan,
                               const std::string& ros_id) {
  return db::exec_in(conn, "DELETE FROM guest_grants WHERE vlan = ? AND ros_id = ?", vlan, ros_id) >
         0;
}

bool delete_grant_by_ros_id(std::int64_t vlan, const std::string& ros_id) {
  SQLite::Database conn = db::open_db();
  return delete_grant_by_ros_id_in(conn, vlan, ros_id);
}

bool delete_grant(std::int64_t vlan, const std::string& name) {
  try {
    // Unlike the deletes by router id, this one turns a database error into false, so only the log
    // tells a failure from a name that matched nothing.
    return db::exec("DELETE FROM guest_grants WHERE vlan = ? AND name = ?", vlan, name) > 0;
  } catch (const std::exception& e) {
    logger()->warn("delete_grant({},{}) failed: {}", vlan, name, e.what());
    return false;
  }
}

std::int64_t delete_inactive_grants() {
  try {
    // There is no VLAN condition, so this clears all segments at once. A row whose status is NULL
    // stays, because the comparison is then not true in SQL.
    return db::exec("DELETE FROM guest_grants WHERE status != 'active'");
  } catch (const std::exception& e) {
    logger()->warn("delete_inactive_grants failed: {}", e.what());
    return 0;
  }
}

}  // namespace taluvex::guest_grants
