// Router user profiles. A board prints a profile by name to learn its id before it sets the
// profile's values, so printing a name creates the profile on first use.
#include <tuple>

#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "common/access/guest_grants.hpp"
#include "common/access/guest_grants/internal.hpp"

namespace taluvex::guest_grants {

using namespace internal;

namespace {

// Column names cannot be bound as SQL parameters, so a request's names are matched against this
// list. An entry must be spelled exactly like its column in rosapi_profiles.
constexpr const char* PROFILE_UPDATABLE[] = {"rate_limit", "keepalive_timeout"};

// Takes one step only; further rows would be ignored, so the query must select the wanted row by
// itself.
std::optional<Profile> read_first_profile(SQLite::Statement& query) {
  if (!query.executeStep()) return std::nullopt;
  return profile_from_row(query);
}

// ros_id starts empty because it derives from the row id, which exists only after the insert. The
// caller must run assign_ros_id before committing.
void insert_profile(SQLite::Database& conn, const Profile& p) {
  db::statement(conn,
                "INSERT INTO rosapi_profiles(  vlan, ros_id, name, rate_limit, "
                "keepalive_timeout,  created_at, updated_at) VALUES (?, '', ?, '', '', ?, ?)",
                p.vlan, p.name, p.created_at, p.updated_at)
      .exec();
}

}  // namespace

std::optional<Profile> get_profile_by_name_in(SQLite::Database& conn, std::int64_t vlan,
                                              const std::string& name) {
  SQLite::Statement query = db::statement(
      conn, "SELECT * FROM rosapi_profiles WHERE vlan = ? AND name = ?", vlan, name);
  return read_first_profile(query);
}

std::optional<Profile> get_profile_by_name(std::int64_t vlan, const std::string& name) {
  SQLite::Database conn = db::open_db(true);
  return get_profile_by_name_in(conn, vlan, name);
}

// The VLAN is part of the condition, so a board that sends the id of another VLAN's profile finds
// nothing.
std::optional<Profile> get_profile_by_ros_id_in(SQLite::Database& conn, std::int64_t vlan,
                                                const std::string& ros_id) {
  SQLite::Statement query = db::statement(
      conn, "SELECT * FROM rosapi_profiles WHERE vlan = ? AND ros_id = ?", vlan, ros_id);
  return read_first_profile(query);
}

std::optional<Profile> get_profile_by_ros_id(std::int64_t vlan, const std::string& ros_id) {
  SQLite::Database conn = db::open_db(true);
  return get_profile_by_ros_id_in(conn, vlan, ros_id);
}

std::vector<Profile> list_profiles_in(SQLite::Database& conn, std::int64_t vlan) {
  SQLite::Statement query =
      db::statement(conn, "SELECT * FROM rosapi_profiles WHERE vlan = ? ORDER BY id", vlan);
  std::vector<Profile> profiles;
  while (query.executeStep()) profiles.push_back(profile_from_row(query));
  return profiles;
}

std::vector<Profile> list_profiles(std::int64_t vlan) {
  SQLite::Database conn = db::open_db(true);
  return list_profiles_in(conn, vlan);
}

// The usual case is a plain look-up that opens no transaction. Otherwise it inserts, and on losing
// a race to another connection reads the winner's row, so both callers get the same profile.
Profile get_or_create_profile_in(SQLite::Database& conn, std::int64_t vlan,
                                 const std::string& name) {
  if (auto existing = get_profile_by_name_in(conn, vlan, name)) return *existing;
  Profile p;
  p.vlan = vlan;
  p.name = name;
  p.created_at = clock::now_unix();
  p.updated_at = p.created_at;
  // Holds the text of a unique violation and also serves as the flag that the name was taken.
  std::string taken;
  {
    // The block ends the transaction before the second look-up. Its destructor rolls back whenever
    // commit was not reached, including when GrantError or an error from assign_ros_id leaves the
    // function.
    SQLite::Transaction tx(conn);
    try {
      insert_profile(conn, p);
    } catch (const SQLite::Exception& e) {
      if (!db::is_unique_violation(e)) throw GrantError(e.what());
      taken = e.what();
    }
    if (taken.empty()) {
      // Row 26 gets "*1A" here. Committing only afterwards means that other connections never see
      // the row with an empty router id.
      std::tie(p.id, p.ros_id) = assign_ros_id(conn, "rosapi_profiles");
      tx.commit();
      return p;
    }
  }
  // Another connection created it between our look-up and our insert.
  if (auto winner = get_profile_by_name_in(conn, vlan, name)) return *winner;
  // Reached when the insert hit a unique constraint but the name is still not found, for instance
  // because the row was deleted in between.
  throw GrantError(taken);
}

Profile get_or_create_profile(std::int64_t vlan, const std::string& name) {
  SQLite::Database conn = db::open_db();
  return get_or_create_profile_in(conn, vlan, name);
}

bool update_profile_by_ros_id_in(SQLite::Database& conn, std::int64_t vlan,
                                 const std::string& ros_id, const NamedValues& values) {
  const auto changes = changes_within(values, PROFILE_UPDATABLE);
  // With no updatable name left there is nothing to write, so updated_at stays as it is. The
  // answer still tells whether the profile exists, as it does after a real update.
  if (changes.empty()) return get_profile_by_ros_id_in(conn, vlan, ros_id).has_value();
  return update_by_ros_id(conn, "rosapi_profiles", changes, vlan, ros_id);
}

bool update_profile_by_ros_id(std::int64_t vlan, const std::string& ros_id,
                              const NamedValues& values) {
  SQLite::Database conn = db::open_db();
  return update_profile_by_ros_id_in(conn, vlan, ros_id, values);
}

}  // namespace taluvex::guest_grants
