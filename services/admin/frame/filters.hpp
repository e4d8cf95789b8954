// The formatting the pages apply while their context is built: minutes as "1d 1h 30m", unix
// times as local date and time, and the short uptime form of the About page.
#pragma once

#include <cstdint>
#include <string>

#include "common/base/json.hpp"

namespace taluvex::admin::filters {

// A count of minutes as days, hours and minutes, leaving out the parts that are zero
// (45m, 1h, 1d 1m, 14d): "—" for null, "0m" for zero and below. Takes a whole number, a real
// (truncated toward zero), a boolean or a text holding a whole number; throws
// std::invalid_argument for anything else, which fails the page.
std::string format_duration(const nlohmann::json& minutes);

// A unix time as local "%Y-%m-%d %H:%M:%S": "" for null, 0, "", false and for anything that
// is not a whole number (or a real, or a text holding a whole number). Throws
// std::out_of_range for a time the platform cannot convert.
std::string format_localtime(const nlohmann::json& ts_unix);

// Seconds as "1d 2h" from a day on, "2h 5m" from an hour on, else "45m", on whole seconds
// divided with floor, so that a negative difference reads as the day before (-5 s: "23h 59m").
std::string fmt_duration_short(std::int64_t seconds);

}  // namespace taluvex::admin::filters
