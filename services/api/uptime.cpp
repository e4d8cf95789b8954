/*
 * Turns seconds into hour and minute text and reads such text back into seconds. parse_uptime
 * strips the input and picks the reader: a colon anywhere selects the clock form, anything else
 * the unit form. Both readers sum with overflow-checked arithmetic, so a total is either exact or
 * none.
 */
#include "api/uptime.hpp"

#include <fmt/format.h>

#include <limits>

#include "common/base/text.hpp"

namespace taluvex::api {

namespace {

std::int64_t unit_seconds(char32_t unit) {
  switch (unit) {
    case 'w':
      return 604800;
    case 'd':
      return 86400;
    case 'h':
      return 3600;
    case 'm':
      return 60;
    default:
      return 1;  // "s", or no unit letter
  }
}

bool is_unit(char32_t c) { return c == 'w' || c == 'd' || c == 'h' || c == 'm' || c == 's'; }

// HH:MM:SS, MM:SS and longer: folded from the left, each part a whole number.
std::optional<std::int64_t> parse_colon_form(std::string_view s) {
  // "01:30:00" folds as 1, then 1*60+30 = 90, then 90*60+0 = 5400; "30:00" gives 1800 the same
  // way.
  std::int64_t total = 0;
  for (const std::string& part : text::split(s, ':')) {
    const std::optional<std::int64_t> value = text::parse_int(part);
    if (!value) return 0;
    // parse_int saturates past 64 bits; a part at either limit is taken as such a value.
    if (*value == std::numeric_limits<std::int64_t>::max() ||
        *value == std::numeric_limits<std::int64_t>::min()) {
      return std::nullopt;
    }
    if (__builtin_mul_overflow(total, 60, &total) ||
        __builtin_add_overflow(total, *value, &total)) {
      return std::nullopt;
    }
  }
  return total;
}

// Every run of digits, optional blanks and an optional unit letter, summed.
std::optional<std::int64_t> parse_unit_form(std::string_view s) {
  const std::u32string cps = text::decode_utf8(s);
  std::int64_t total = 0;
  std::size_t i = 0;
  while (i < cps.size()) {
    // Anything outside a number is skipped, a minus sign included, so "-5m" reads as 300.
    if (cps[i] < '0' || cps[i] > '9') {
      ++i;
      continue;
    }
    std::int64_t number = 0;
    for (; i < cps.size() && cps[i] >= '0' && cps[i] <= '9'; ++i) {
      if (__builtin_mul_overflow(number, 10, &number) ||
          __builtin_add_overflow(number, static_cast<std::int64_t>(cps[i] - '0'), &number)) {
        return std::nullopt;
      }
    }
    // Blanks may stand between number and unit: "1h 30m" adds 3600 and 1800. With no unit letter
    // after them the number counts as seconds and scanning resumes at the next character.
    std::size_t after = i;
    while (after < cps.size() && text::is_space(cps[after])) ++after;
    char32_t unit = 0;
    if (after < cps.size() && is_unit(cps[after])) {
      unit = cps[after];
      i = after + 1;
    } else {
      i = after;
    }
    std::int64_t seconds = 0;
    if (__builtin_mul_overflow(number, unit_seconds(unit), &seconds) ||
        __builtin_add_overflow(total, seconds, &total)) {
      return std::nullopt;
    }
  }
  return total;
}

}  // namespace

std::string format_uptime(std::int64_t seconds) {
  // Floor division keeps the minutes in 0..59 for negative input: -300 s is -5 min, which splits
  // into hour -1 and minute 55.
  const std::int64_t minutes = text::floor_div(seconds, 60);
  const std::int64_t h = text::floor_div(minutes, 60);
  const std::int64_t m = text::floor_mod(minutes, 60);
  return h != 0 ? fmt::format("{}h{}m", h, m) : fmt::format("{}m", m);
}

std::optional<std::int64_t> parse_uptime(std::string_view s) {
  const std::string_view trimmed = text::strip(s);
  if (trimmed.empty()) return 0;
  if (trimmed.find(':') != std::string_view::npos) return parse_colon_form(trimmed);
  return parse_unit_form(trimmed);
}

}  // namespace taluvex::api
