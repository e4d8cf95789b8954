// Text helpers shared by every module: Unicode-aware trimming and cutting, repr-style
// quoting for log lines and messages, lenient whole-number parsing, rounding.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace taluvex::text {

// True for the code points that strip() removes: ASCII white space, U+001C-U+001F, U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_space(char32_t cp);

std::string_view strip(std::string_view s);
std::string_view lstrip(std::string_view s);
std::string_view rstrip(std::string_view s);
// The first line that is not blank, stripped: what a command's error output says first.
// Empty when every line is blank.
std::string_view first_line(std::string_view s);

// Splits at every run of separators: commas and anything strip() removes. Empty pieces are
// dropped.
std::vector<std::string> split_commas_and_space(std::string_view s);
// Splits at every run of white space (the set strip() removes). Empty pieces are dropped.
std::vector<std::string> split_space(std::string_view s);
// Splits at every occurrence of sep, keeping empty fields ("a||b" gives three fields).
std::vector<std::string> split(std::string_view s, char sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

std::string lower(std::string_view s);  // ASCII only
std::string upper(std::string_view s);  // ASCII only
bool starts_with_ci(std::string_view s, std::string_view prefix);

// Decodes UTF-8; invalid bytes count as one code point each (U+FFFD) so nothing is lost.
std::u32string decode_utf8(std::string_view s);
std::string encode_utf8(std::u32string_view s);
// Drops bytes that are not valid UTF-8.
std::string drop_invalid_utf8(std::string_view s);
std::size_t code_point_count(std::string_view s);
// The first n code points of s; never splits a UTF-8 sequence.
std::string cut(std::string_view s, std::size_t n);

// Quoted literal as the logs and operator messages show text: 'abc', "it's", with \\, \n,
// \r, \t and \xNN escapes; printable non-ASCII stays raw.
std::string repr(std::string_view s);
inline std::string repr(const std::string& s) { return repr(std::string_view(s)); }
inline std::string repr(const char* s) { return repr(std::string_view(s)); }
std::string repr_or_none(const std::optional<std::string>& s);  // None when absent
// The same escapes without the quotes, for outside text in a log line: a peer's word can
// neither end the line nor pass for another.
std::string escape_controls(std::string_view s);

// Two lower-case hex digits a byte: "00ff10".
std::string lower_hex(std::span<const unsigned char> bytes);

// "True" / "False", the form booleans take in log lines and stored settings.
const char* py_bool(bool b);

// The noun a count of n takes: one for 1, many for any other count.
std::string noun_for(std::int64_t n, std::string_view one, std::string_view many);
// A count with its noun, for pages and log lines alike: "1 voucher", "0 vouchers",
// "3 coin boxes".
std::string count_of(std::int64_t n, std::string_view one, std::string_view many);
// The same for a count of another integer type (a container's size, say).
template <std::integral N>
std::string count_of(N n, std::string_view one, std::string_view many) {
  return count_of(static_cast<std::int64_t>(n), one, many);
}

// Whole decimal number: surrounding white space and one sign allowed, ASCII digits only.
// "12.0", "", "1e3" are not integers. Values beyond 64 bits saturate at the int64 limits, so
// they stay integers that fall outside every sensible range.
std::optional<std::int64_t> parse_int(std::string_view s);

// Rounds half-to-even on the exact binary value, as printf's %.Nf does
// (45.15 -> 45.1, 45.25 -> 45.2, 45.35 -> 45.4 given their binary representations).
double round_to(double x, int digits);

// Division and modulo that round toward negative infinity.
std::int64_t floor_div(std::int64_t a, std::int64_t b);
std::int64_t floor_mod(std::int64_t a, std::int64_t b);

}  // namespace taluvex::text
