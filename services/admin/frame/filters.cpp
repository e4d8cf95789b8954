/*
 * Turns template values and counts of seconds into the text the pages show. format_duration and
 * format_localtime take JSON and read it through whole_number, while fmt_duration_short takes
 * plain seconds. A value that is no whole number makes format_duration throw but gives "" from
 * format_localtime.
 */
#include "admin/frame/filters.hpp"

#include <fmt/format.h>
#include <time.h>

#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "common/base/text.hpp"

namespace taluvex::admin::filters {

namespace {

constexpr std::int64_t MINUTES_PER_DAY = 1440;
constexpr std::int64_t MINUTES_PER_HOUR = 60;
constexpr std::int64_t SECONDS_PER_DAY = 86400;
constexpr std::int64_t SECONDS_PER_HOUR = 3600;
constexpr std::int64_t SECONDS_PER_MINUTE = 60;

// The whole number a template value stands for; none when it stands for none.
std::optional<std::int64_t> whole_number(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) {
    // An unsigned value above the int64 range would turn negative in the conversion below.
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    // Cuts toward zero: 2.9 gives 2 and -2.9 gives -2.
    const double d = std::trunc(value.get<double>());
    // 2^63 as a double: the first value an int64 cannot hold.
    constexpr double LIMIT = 9223372036854775808.0;
    // Checked before the cast, which is undefined for a value out of range. -2^63 itself still
    // fits, hence the strict comparison on that side.
    if (!std::isfinite(d) || d >= LIMIT || d < -LIMIT) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (value.is_string()) return text::parse_int(value.get_ref<const std::string&>());
  return std::nullopt;
}

// Null, false, zero and "" count as no time, so an unset timestamp does not show as 1970.
bool is_empty(const nlohmann::json& value) {
  return value.is_null() || value == false || value == 0 ||
         (value.is_string() && value.get_ref<const std::string&>().empty());
}

}  // namespace

std::string format_duration(const nlohmann::json& minutes) {
  if (minutes.is_null()) return "\u2014";
  const std::optional<std::int64_t> total = whole_number(minutes);
  if (!total) throw std::invalid_argument("duration: not a whole number: " + minutes.dump());
  if (*total <= 0) return "0m";
  const std::int64_t days = *total / MINUTES_PER_DAY;
  const std::int64_t hours = *total % MINUTES_PER_DAY / MINUTES_PER_HOUR;
  // Days and hours are whole multiples of 60 minutes, so the total can be used directly. 1501
  // minutes give "1d 1h 1m", and 1440 give "1d", as parts that are zero are left out.
  const std::int64_t mins = *total % MINUTES_PER_HOUR;
  std::vector<std::string> parts;
  if (days != 0) parts.push_back(fmt::format("{}d", days));
  if (hours != 0) parts.push_back(fmt::format("{}h", hours));
  if (mins != 0 || parts.empty()) parts.push_back(fmt::format("{}m", mins));
  return text::join(parts, " ");
}

std::string format_localtime(const nlohmann::json& ts_unix) {
  if (is_empty(ts_unix)) return "";
  const std::optional<std::int64_t> seconds = whole_number(ts_unix);
  if (!seconds) return "";
  const auto t = static_cast<time_t>(*seconds);
  tm local{};
  // Fails when the year does not fit tm, as a very large timestamp can cause.
  if (localtime_r(&t, &local) == nullptr) {
    throw std::out_of_range(fmt::format("localtime: {} is out of range", *seconds));
  }
  std::array<char, 64> buf{};
  const std::size_t n = strftime(buf.data(), buf.size(), "%Y-%m-%d %H:%M:%S", &local);
  return {buf.data(), n};
}

std::string fmt_duration_short(std::int64_t seconds) {
  const std::int64_t days = text::floor_div(seconds, SECONDS_PER_DAY);
  const std::int64_t rest = text::floor_mod(seconds, SECONDS_PER_DAY);
  const std::int64_t hours = rest / SECONDS_PER_HOUR;
  const std::int64_t minutes = rest % SECONDS_PER_HOUR / SECONDS_PER_MINUTE;
  // Only the two largest units are shown: 90061 seconds give "1d 1h", dropping the minute and
  // second. Less than a minute gives "0m".
  if (days > 0) return fmt::format("{}d {}h", days, hours);
  if (hours > 0) return fmt::format("{}h {}m", hours, minutes);
  return fmt::format("{}m", minutes);
}

}  // namespace taluvex::admin::filters
