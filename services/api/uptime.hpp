// The board's uptime texts: "1h30m" as it writes them, and the looser forms it may send.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace taluvex::api {

// Whole hours and minutes, rounded down to the minute: 5400 gives "1h30m", 59 gives "0m",
// -300 gives "-1h55m".
std::string format_uptime(std::int64_t seconds);

// Seconds of "1h30m", "1h 30m", "90", "2d", "1w", "01:30:00" or "30:00". Unit letters are
// lower case only, numbers ASCII digits only, text between the matches is ignored; what
// matches nothing gives 0, a colon form with a part that is not a whole number gives 0.
// None when the seconds do not fit in 64 bits.
std::optional<std::int64_t> parse_uptime(std::string_view s);

}  // namespace taluvex::api
