// The operator's view of the portal's abuse throttle: the devices locked now, those counting
// empty coin attempts, the event log page by page, and the posts that unlock a device, reset
// its count or lock one by hand. A device is named by its throttle key, "mac:" and its MAC in
// lower case or "ip:" and its IPv4 address, as the portal stores it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "admin/frame/messages.hpp"
#include "common/base/json.hpp"

namespace taluvex::admin::abuse_admin {

inline constexpr std::int64_t LOG_PAGE_SIZE = 50;
inline constexpr std::int64_t MAX_LOCK_MINUTES = 1440;

// A typed identifier as a throttle key: a MAC in colon form (either case), or a dotted IPv4
// address without leading zeros, white space around either allowed; none for anything else.
std::optional<std::string> normalize_abuse_key(std::string_view raw);

// The page's context for its query (offset, flash, error): title, current_page, locked,
// counters, log_rows, log_total, log_offset, log_page_size, flash_msg and error_msg, with the
// times and paging the template shows.
nlohmann::json abuse_page_context(const messages::Query& query);

// The client address of a post's audit row.
using ClientIp = std::optional<std::string>;
// The posts' redirects. A database failure answers error=server and writes no audit row.
std::string abuse_unlock(std::string_view key, const ClientIp& ip);
std::string abuse_reset(std::string_view key, const ClientIp& ip);
std::string abuse_manual_lock(std::string_view identifier, std::string_view lock_minutes,
                              const ClientIp& ip);

}  // namespace taluvex::admin::abuse_admin
