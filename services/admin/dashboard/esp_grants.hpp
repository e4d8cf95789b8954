// The ESP Vouchers page: the access grants the sub-vendo boards issued, filtered, searched and
// paged, with Disconnect (revoke, then drop the customer from enforcement), Delete, and Clear
// inactive. The board is never told; the box owns enforcement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/access/guest_grants.hpp"
#include "common/access/still_active.hpp"
#include "common/base/json.hpp"
#include "common/census/device_census.hpp"

namespace taluvex::admin::esp_grants {

inline constexpr std::int64_t PAGE_SIZE = 50;
inline constexpr std::size_t SEARCH_MAX = 32;
inline constexpr const char* PAGE = "/esp-vouchers";

// The query values as the page takes them: an unknown or missing status is "all" (any case
// accepted); the search trimmed and cut to SEARCH_MAX characters; the offset a whole number,
// at least 0, else 0.
std::string status_filter(const std::optional<std::string>& raw);
std::string search_text(const std::optional<std::string>& raw);
std::int64_t offset_of(const std::optional<std::string>& raw);

struct PageView {
  device_census::GrantPage page;
  std::string status;
  std::string search;
  std::int64_t offset = 0;  // moved to the last page when it pointed past the last match
  std::int64_t total = 0;   // the matches of the filter and the search
};
PageView load_page(const std::optional<std::string>& status, const std::optional<std::string>& q,
                   const std::optional<std::string>& offset);

// The page's own template values: rows, counts, status_filter, search, offset, page_size,
// total, and for the markup the filter buttons and the pager.
nlohmann::json page_values(const PageView& view);

// Drops a grant's customer from enforcement: its MAC from the authorized set, its address's
// mark rules and shaping classes. A MAC or address that another voucher or grant still holds
// (still, read after the grant's own change) keeps what that session needs, with a log line.
// Each step that fails logs a debug line and the next runs; never throws. The tethering
// counters stay.
void deauth_grant(const guest_grants::Grant& grant, const still_active::StillActive& still);

}  // namespace taluvex::admin::esp_grants
