// What the guest_grants source files share and nothing outside them uses.
#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <spdlog/logger.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/access/guest_grants.hpp"
#include "common/base/fmt.hpp"

namespace taluvex::guest_grants::internal {

std::shared_ptr<spdlog::logger> logger();

// The order of the operator's grant lists, newest first. idx_guest_grants_created holds the
// rows in this order, so that a page reads its rows from the index instead of sorting the
// whole table (grants are kept for good).
inline constexpr const char* NEWEST_FIRST = " ORDER BY created_at DESC, id DESC";

// "*" and the row id in upper-case hex: 26 gives "*1A".
std::string ros_id_for(std::int64_t row_id);
// Gives the row just inserted on conn its router id, in the insert's transaction; returns
// the row id and the router id. table is "guest_grants" or "rosapi_profiles".
std::pair<std::int64_t, std::string> assign_ros_id(SQLite::Database& conn, const char* table);

// Rows of "SELECT * FROM guest_grants ..." or "... rosapi_profiles ...", read by column name
// since migrated tables order their columns differently.
Grant grant_from_row(const SQLite::Statement& row);
Profile profile_from_row(const SQLite::Statement& row);
std::vector<Grant> read_grants(SQLite::Statement& query);
std::optional<Grant> read_first_grant(SQLite::Statement& query);

// One entry of a partial update. The column always points into the module's fixed set of
// updatable columns, never at text that came with the request.
struct Change {
  const char* column;
  Value value;
};
std::vector<Change> changes_within(const NamedValues& values,
                                   std::span<const char* const> updatable);
// UPDATE <table> SET <changes>, updated_at = now WHERE vlan = ? AND ros_id = ?, committed
// on conn. True when a row matched.
bool update_by_ros_id(SQLite::Database& conn, const char* table, const std::vector<Change>& changes,
                      std::int64_t vlan, const std::string& ros_id);

}  // namespace taluvex::guest_grants::internal
