/*
 * Keeps guest grants in SQLite, from making the tables to moving deadlines when the clock steps. A
 * new grant takes its deadline from its comment text, is inserted without a ros_id, and gets one
 * built from its row id inside the same transaction. The helpers in the internal namespace turn
 * rows into structs and build updates limited to a given list of columns. init has to run before
 * the rest on a new database, since it creates the table they use.
 */
#include "common/access/guest_grants.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "common/base/saturating.hpp"
#include "common/access/guest_grants/internal.hpp"
#include "common/base/log.hpp"
#include "common/config/schema.hpp"
#include "common/base/text.hpp"

namespace taluvex::guest_grants {

using namespace internal;

namespace {

struct ColumnDeclaration {
  const char* column;
  const char* declaration;
};
// Columns that tables made by older versions lack, in the order they are added.
constexpr ColumnDeclaration ENFORCEMENT_COLUMNS[] = {
    {"status", "TEXT NOT NULL DEFAULT 'idle'"},     {"used_s", "INTEGER NOT NULL DEFAULT 0"},
    {"client_ip", "TEXT NOT NULL DEFAULT ''"},      {"last_seen_at", "INTEGER"},
    {"manual_pause", "INTEGER NOT NULL DEFAULT 0"},
};

// Each column has its own handler, so one that cannot be added is logged and the others are still
// tried.
void migrate(SQLite::Database& conn) {
  for (const auto& [column, declaration] : ENFORCEMENT_COLUMNS) {
    try {
      if (db::add_column_if_missing(conn, "guest_grants", column, declaration)) {
        logger()->info("guest_grants: migrated \u2014 added column {}", column);
      }
    } catch (const std::exception& e) {
      logger()->warn("guest_grants migrate ADD {} failed: {}", column, e.what());
    }
  }
}

// The comment's fields; empty fields count, so "a||b" has three.
std::vector<std::string> comment_fields(std::string_view comment) {
  return text::split(comment, '|');
}

// The fourth field as minutes: "1440m", " 12MM " and "30" all read; anything else is none.
std::optional<std::int64_t> validity_field_minutes(std::string_view comment) {
  const auto fields = comment_fields(comment);
  if (fields.size() < 4) return std::nullopt;
  std::string field = text::lower(text::strip(fields[3]));
  while (!field.empty() && field.back() == 'm') field.pop_back();
  return text::parse_int(field);
}

// ros_id goes in empty because it is derived from the row id, which exists only after the insert.
// A unique violation becomes GrantExists, so that a caller can tell it from other database errors,
// which become GrantError.
void insert_grant(SQLite::Database& conn, const Grant& g) {
  try {
    db::statement(conn,
                  "INSERT INTO guest_grants(  vlan, ros_id, name, password, profile, server,  "
                  "limit_uptime_s, comment, mac, expires_at, created_at, updated_at) "
                  "VALUES (?, '', ?, ?, ?, ?, ?, ?, '', ?, ?, ?)",
                  g.vlan, g.name, g.password, g.profile, g.server, g.limit_uptime_s, g.comment,
                  g.expires_at, g.created_at, g.updated_at)
        .exec();
  } catch (const SQLite::Exception& e) {
    if (db::is_unique_violation(e)) throw GrantExists(g.name);
    throw GrantError(e.what());
  }
}

}  // namespace

// Never passes a standard exception on: the warning is the only sign that the tables may not be
// ready.
void init() {
  try {
    SQLite::Database conn = db::open_db();
    // Taking the write lock before the columns are looked at keeps two processes starting together
    // from both finding the same one missing.
    auto tx = db::begin_immediate(conn);
    conn.exec(schema::GUEST_GRANTS_SQL);
    conn.exec(schema::ROSAPI_PROFILES_SQL);
    migrate(conn);
    // The indexes follow the migration because SQLite can only index columns the table already
    // has, and an older table gains its status column there.
    conn.exec(schema::GUEST_GRANTS_STATUS_INDEX_SQL);
    conn.exec(schema::GUEST_GRANTS_ACTIVE_MAC_INDEX_SQL);
    tx.commit();
  } catch (const std::exception& e) {
    logger()->warn("guest_grants.init failed: {}", e.what());
  }
}

// Works on the caller's connection but begins its own transaction, and SQLite does not nest BEGIN,
// so the caller must not have one open.
Grant create_grant_in(SQLite::Database& conn, std::int64_t vlan, const std::string& name,
                      const std::string& password, const std::string& profile,
                      const std::string& server, std::int64_t limit_uptime_s,
                      const std::string& comment) {
  const std::int64_t now = clock::now_unix();
  Grant g;
  g.vlan = vlan;
  g.name = name;
  g.password = password;
  g.profile = profile;
  g.server = server;
  g.limit_uptime_s = limit_uptime_s;
  g.comment = comment;
  // Worked out before the transaction begins: a validity out of range throws with nothing written.
  g.expires_at = expires_from_comment(comment, now);
  g.created_at = now;
  g.updated_at = now;

  // The insert and the ros_id update commit together, so other connections never read the grant
  // with an empty ros_id, and a failure in either rolls back both.
  SQLite::Transaction tx(conn);
  insert_grant(conn, g);
  std::tie(g.id, g.ros_id) = assign_ros_id(conn, "guest_grants");
  tx.commit();
  return g;
}

Grant create_grant(std::int64_t vlan, const std::string& name, const std::string& password,
                   const std::string& profile, const std::string& server,
                   std::int64_t limit_uptime_s, const std::string& comment) {
  SQLite::Database conn = db::open_db();
  return create_grant_in(conn, vlan, name, password, profile, server, limit_uptime_s, comment);
}

// With base_ts 1000, "a|5|b|1440m" gives 1440 * 60 = 86400 seconds and a deadline of 87400. A
// missing, unreadable, zero or negative validity gives none, which is stored as a grant without a
// deadline.
std::optional<std::int64_t> expires_from_comment(std::string_view comment, std::int64_t base_ts) {
  const auto minutes = validity_field_minutes(comment);
  if (!minutes || *minutes <= 0) return std::nullopt;
  std::int64_t seconds = 0;
  std::int64_t deadline = 0;
  // Signed overflow is undefined in C++, so both steps are checked; a huge validity is refused
  // rather than wrapped into a deadline in the past.
  if (__builtin_mul_overflow(*minutes, 60, &seconds) ||
      __builtin_add_overflow(base_ts, seconds, &deadline)) {
    throw GrantError(fmt::format("validity of {} minutes is out of range", *minutes));
  }
  return deadline;
}

// Answers 0 where expires_from_comment answers none, and does no range check because nothing is
// multiplied here.
std::int64_t validity_minutes_from_comment(std::string_view comment) {
  return std::max<std::int64_t>(validity_field_minutes(comment).value_or(0), 0);
}

// Reads the second field: "a|15|b|60m" gives 15. A missing, unreadable or negative amount counts
// as 0.
std::int64_t coins_paid_from_comment(std::string_view comment) {
  const auto fields = comment_fields(comment);
  if (fields.size() < 2) return 0;
  return std::max<std::int64_t>(text::parse_int(text::strip(fields[1])).value_or(0), 0);
}

namespace internal {

std::shared_ptr<spdlog::logger> logger() {
  static const auto named = log::get("common.guest_grants");
  return named;
}

// Upper-case hexadecimal after a star: row 26 becomes "*1A".
std::string ros_id_for(std::int64_t row_id) { return fmt::format("*{:X}", row_id); }

// Must directly follow the insert on the same connection, since the last row id belongs to the
// connection and a later insert would replace it. The table name is formatted into the SQL, where
// no parameter can stand, so it has to be a fixed name and never outside input.
std::pair<std::int64_t, std::string> assign_ros_id(SQLite::Database& conn, const char* table) {
  const std::int64_t id = conn.getLastInsertRowid();
  std::string ros_id = ros_id_for(id);
  db::statement(conn, fmt::format("UPDATE {} SET ros_id = ? WHERE id = ?", table), ros_id, id)
      .exec();
  return {id, std::move(ros_id)};
}

// Columns are looked up by name, so a query may list them in any order but must select every one
// read here; a missing one throws. optional_int is used for the two stamps that may be NULL.
Grant grant_from_row(const SQLite::Statement& row) {
  Grant g;
  g.id = row.getColumn("id").getInt64();
  g.vlan = row.getColumn("vlan").getInt64();
  g.ros_id = row.getColumn("ros_id").getString();
  g.name = row.getColumn("name").getString();
  g.password = row.getColumn("password").getString();
  g.profile = row.getColumn("profile").getString();
  g.server = row.getColumn("server").getString();
  g.limit_uptime_s = row.getColumn("limit_uptime_s").getInt64();
  g.comment = row.getColumn("comment").getString();
  g.mac = row.getColumn("mac").getString();
  g.expires_at = db::optional_int(row.getColumn("expires_at"));
  g.status = row.getColumn("status").getString();
  g.manual_pause = row.getColumn("manual_pause").getInt64();
  g.used_s = row.getColumn("used_s").getInt64();
  g.client_ip = row.getColumn("client_ip").getString();
  g.last_seen_at = db::optional_int(row.getColumn("last_seen_at"));
  g.created_at = row.getColumn("created_at").getInt64();
  g.updated_at = row.getColumn("updated_at").getInt64();
  return g;
}

Profile profile_from_row(const SQLite::Statement& row) {
  Profile p;
  p.id = row.getColumn("id").getInt64();
  p.vlan = row.getColumn("vlan").getInt64();
  p.ros_id = row.getColumn("ros_id").getString();
  p.name = row.getColumn("name").getString();
  p.rate_limit = row.getColumn("rate_limit").getString();
  p.keepalive_timeout = row.getColumn("keepalive_timeout").getString();
  p.created_at = row.getColumn("created_at").getInt64();
  p.updated_at = row.getColumn("updated_at").getInt64();
  return p;
}

// Steps the statement to its end; parameters have to be bound by the caller beforehand.
std::vector<Grant> read_grants(SQLite::Statement& query) {
  std::vector<Grant> grants;
  while (query.executeStep()) grants.push_back(grant_from_row(query));
  return grants;
}

// Later rows are left unread, so where several match, the query's ordering decides which one is
// returned.
std::optional<Grant> read_first_grant(SQLite::Statement& query) {
  if (!query.executeStep()) return std::nullopt;
  return grant_from_row(query);
}

// Names outside updatable are dropped without an error, so the result may be empty. A repeated
// name keeps its first place and takes its last value: a=1, b=2, a=3 becomes a=3, b=2.
std::vector<Change> changes_within(const NamedValues& values,
                                   std::span<const char* const> updatable) {
  std::vector<Change> changes;
  for (const auto& [name, value] : values) {
    const auto column = std::find(updatable.begin(), updatable.end(), name);
    if (column == updatable.end()) continue;
    const auto same = std::find_if(changes.begin(), changes.end(),
                                   [&](const Change& c) { return c.column == *column; });
    if (same != changes.end()) {
      same->value = value;
    } else {
      // Stores the entry from updatable and not the caller's name, so only listed column names
      // reach the SQL text.
      changes.push_back(Change{*column, value});
    }
  }
  return changes;
}

// changes must not be empty: the text would then read "SET , updated_at", which SQLite rejects.
// The result tells whether a row matched, and a row given the values it already had still counts.
bool update_by_ros_id(SQLite::Database& conn, const char* table, const std::vector<Change>& changes,
                      std::int64_t vlan, const std::string& ros_id) {
  std::vector<std::string> assignments;
  assignments.reserve(changes.size());
  for (const Change& c : changes) assignments.push_back(std::string(c.column) + " = ?");
  const std::string sql =
      fmt::format("UPDATE {} SET {}, updated_at = ? WHERE vlan = ? AND ros_id = ?", table,
                  text::join(assignments, ", "));

  SQLite::Transaction tx(conn);
  SQLite::Statement update(conn, sql);
  // Binding follows the order of the placeholders: with two changes they take 1 and 2, then
  // updated_at is 3, vlan 4 and ros_id 5.
  int index = 1;
  for (const Change& c : changes) db::bind_one(update, index++, c.value);
  db::bind_one(update, index++, clock::now_unix());
  db::bind_one(update, index++, vlan);
  db::bind_one(update, index, ros_id);
  const int matched = update.exec();
  tx.commit();
  return matched > 0;
}

}  // namespace internal

// With a step of 3600, a deadline of 1000 becomes 4600; a negative step moves it back. Expired and
// revoked grants keep their stamps, and a NULL deadline fails the BETWEEN and stays NULL. The
// range bounds leave out rows whose sum would not fit, which SQLite would otherwise turn into a
// floating-point value.
int shift_deadlines(SQLite::Database& conn, std::int64_t step_s) {
  const saturating::Shiftable range = saturating::shiftable_by(step_s);
  return db::statement(conn,
                       "UPDATE guest_grants SET expires_at = expires_at + ? WHERE status NOT IN "
                       "('expired', 'revoked') AND expires_at BETWEEN ? AND ?",
                       step_s, range.lowest, range.highest)
      .exec();
}

}  // namespace taluvex::guest_grants
