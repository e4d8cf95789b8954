// The printable voucher sheets: a grid of cards for an ordinary printer or slips for a
// receipt printer, filled with existing vouchers (by codes or by the voucher page's filter)
// or with a batch just issued.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "admin/frame/handlers.hpp"
#include "common/base/json.hpp"

namespace taluvex::admin::vouchers {

inline constexpr std::size_t PRINT_CODES_MAX = 200;
inline constexpr std::int64_t PRINT_FILTER_MAX = 500;

// The deadline to first connect as printed on a card: local time, "%b %d, %Y %I:%M %p" in the
// C locale ("Mar 05, 2026 02:30 PM").
std::string use_by_text(std::int64_t unix_seconds);

// The codes of a print request: comma-separated pieces stripped and upper-cased, empty ones
// dropped, each once, the first PRINT_CODES_MAX in their order.
std::vector<std::string> wanted_codes(const std::string& codes);

// The cards of a print request's query: by codes (wanted_codes, any filter ignored), else by
// status and search, at most PRINT_FILTER_MAX; newest first; only vouchers that can still be
// used. A connected one's card carries used, minutes_left and valid_until. Throws when the
// read fails.
nlohmann::json print_cards(const web::Fields& query);

// The sheet ("vouchers-print.html") or the slips ("vouchers-thermal.html") with the cards.
web::Response render_sheet(const Call& call, bool thermal, nlohmann::json cards,
                           std::int64_t face_value);

}  // namespace taluvex::admin::vouchers
