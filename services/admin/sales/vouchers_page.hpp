// The voucher page: every voucher by status tab with its count, searched by code prefix or
// device MAC and paged newest first; and revoke, which cancels a voucher and takes its device
// out of the authorized set unless another voucher or grant still holds it.
#pragma once

#include <SQLiteCpp/Database.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/base/json.hpp"

namespace taluvex::admin::vouchers {

inline constexpr std::array<const char*, 5> VOUCHER_STATUSES{"active", "paused", "pending",
                                                             "expired", "revoked"};
inline constexpr std::int64_t PAGE_SIZE = 50;
inline constexpr std::size_t SEARCH_MAX = 32;
inline constexpr const char* PAGE = "/vouchers";

// Creates the list's indexes, the active-MAC indexes revoke asks and the status counts the
// tabs read, on a database made before they existed. Never throws: a failure is a WARNING, and
// the tabs then count the table.
void init_list_indexes();

// The query values as the page takes them: the status lower-cased (not stripped), "all" when
// it is not a status; the search stripped and cut to SEARCH_MAX characters; the offset a whole
// number, negative or unreadable giving 0.
bool is_status(const std::string& status);
// A status revoke and extend both act on: pending, active or paused.
bool is_open(const std::string& status);
std::string status_filter(const std::optional<std::string>& raw);
std::string search_text(const std::optional<std::string>& raw);
std::int64_t offset_of(const std::optional<std::string>& raw);

// A statement's conditions and their parameters, bound in order.
struct Where {
  std::vector<std::string> conditions;
  std::vector<std::string> params;
  // " WHERE a AND b", or "" without conditions.
  std::string clause() const;
};
// The search: a code beginning with the text or a MAC holding it (LIKE ignores ASCII case;
// % and _ act as wildcards).
void add_search(Where& where, const std::string& search);

// The list statement for the conditions, newest first (created_at, then code), its LIMIT and
// OFFSET bound after the conditions' parameters. Without a search the offset is skipped on a
// covering index.
std::string list_sql(const Where& where);

struct ListView {
  std::string status = "all";
  std::string search;
  std::int64_t offset = 0;  // moved to the last page when it pointed past the last match
  std::int64_t total = 0;
  nlohmann::json counts;  // each status and "all"
  nlohmann::json rows = nlohmann::json::array();
};
// One page of the list on conn. Throws when a read fails; the view then holds what was read.
void read_list(SQLite::Database& conn, ListView& view);

// Whether the revoke found the voucher in a state it may leave.
enum class RevokeOutcome { revoked, not_found, already_expired, already_revoked };
struct Revoke {
  RevokeOutcome outcome = RevokeOutcome::not_found;
  std::string mac;           // as stored
  std::string prior_status;  // as read in the transaction
  bool mac_still_held = false;  // another active voucher or grant holds the device
  std::string client_ip;        // as stored, trimmed; "" when another active session holds it
};
// Reads the row, marks it revoked and reads what other sessions still hold, in one immediate
// transaction on conn, so the MAC and the prior status are those the update acted on. Throws
// on a database failure; nothing is written then.
Revoke revoke_in(SQLite::Database& conn, const std::string& code, std::int64_t now);

}  // namespace taluvex::admin::vouchers
