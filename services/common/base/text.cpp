/*
 * Handles UTF-8 text through one decoder: decode_at reads a code point and reports its length, and
 * trimming, splitting, cutting, counting and escaping move by that length. An invalid byte has
 * length 1, so these loops still advance, and each caller decides whether to keep, drop, replace
 * or escape it. The views that the trimming functions return point into the caller's text, which
 * must outlive them.
 */
#include "common/base/text.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace taluvex::text {

bool is_space(char32_t cp) {
  if (cp == ' ' || (cp >= 0x09 && cp <= 0x0D)) return true;
  if (cp >= 0x1C && cp <= 0x1F) return true;
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

namespace {

// Decodes one code point at s[i]; sets len to the bytes consumed. Invalid bytes give
// U+FFFD with len 1 and valid=false.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len, bool& valid) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  valid = true;
  len = 1;
  if (b0 < 0x80) return b0;
  int need = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // The lead byte tells how many continuation bytes follow, and min is the smallest value that
  // needs that many. E2 82 AC gives need 2 and cp 2, which grows to 0x82 and then 0x20AC.
  if ((b0 & 0xE0) == 0xC0) {
    need = 1;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 2;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 3;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    valid = false;
    return 0xFFFD;
  }
  // A sequence cut off by the end of s is invalid; this also keeps the loop below inside s.
  if (i + static_cast<std::size_t>(need) >= s.size()) {
    valid = false;
    return 0xFFFD;
  }
  for (int k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      valid = false;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms (C0 80 gives 0, below the min of 0x80), values past the Unicode limit
  // and surrogates. len is still 1, so the caller goes on at the very next byte.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    valid = false;
    return 0xFFFD;
  }
  len = static_cast<std::size_t>(need) + 1;
  return cp;
}

// Length in bytes of the trailing code point ending at s[end-1], or 0 when it is not a valid
// sequence.
std::size_t last_cp_len(std::string_view s, std::size_t end, char32_t& cp) {
  // Needs end > 0. Steps back over at most three continuation bytes, the most a sequence can have,
  // to reach the lead byte.
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
    --start;
  }
  std::size_t len = 0;
  bool valid = false;
  cp = decode_at(s, start, len, valid);
  // The sequence must stop exactly at end. For an A followed by a stray 80, start lands on the A
  // with len 1, one byte short, so the answer is 0 and rstrip stops.
  if (!valid || start + len != end) return 0;
  return len;
}

}  // namespace

std::string_view lstrip(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 0;
    bool valid = false;
    const char32_t cp = decode_at(s, i, len, valid);
    // An invalid byte is not white space: trimming stops there and keeps it.
    if (!valid || !is_space(cp)) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view rstrip(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    char32_t cp = 0;
    const std::size_t len = last_cp_len(s, end, cp);
    if (len == 0 || !is_space(cp)) break;
    end -= len;
  }
  return s.substr(0, end);
}

std::string_view first_line(std::string_view s) {
  while (!s.empty()) {
    const std::size_t end = s.find('\n');
    const std::string_view line = strip(s.substr(0, end));
    // Text after the last newline is returned even when blank, which ends the search. A line
    // holding only \r counts as blank, since strip removes it.
    if (!line.empty() || end == std::string_view::npos) return line;
    s.remove_prefix(end + 1);
  }
  return {};
}

std::string_view strip(std::string_view s) { return rstrip(lstrip(s)); }

namespace {

// Splits at every run of code points that is_separator accepts, dropping empty pieces.
template <typename Separator>
std::vector<std::string> split_at_runs(std::string_view s, Separator is_separator) {
  std::vector<std::string> out;
  std::string current;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 0;
    bool valid = false;
    const char32_t cp = decode_at(s, i, len, valid);
    // An invalid byte never separates; it is copied raw into the current piece.
    if (valid && is_separator(cp)) {
      if (!current.empty()) out.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next piece is
      // collected.
      current.clear();
    } else {
      current.append(s.substr(i, len));
    }
    i += len;
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

}  // namespace

std::vector<std::string> split_commas_and_space(std::string_view s) {
  return split_at_runs(s, [](char32_t cp) { return cp == ',' || is_space(cp); });
}

std::vector<std::string> split_space(std::string_view s) { return split_at_runs(s, is_space); }

// Gives one field more than there are separators, so an empty s gives one empty field.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // The bytes of multi-byte UTF-8 sequences are all 0x80 or above, so they pass unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && lower(s.substr(0, prefix.size())) == lower(prefix);
}

std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 0;
    bool valid = false;
    out.push_back(decode_at(s, i, len, valid));
    i += len;
  }
  return out;
}

// Undoes decode_utf8 for valid text: 0x20AC takes the three-byte branch and gives E2 82 AC. A byte
// that was invalid comes back as the three bytes of U+FFFD.
std::string encode_utf8(std::u32string_view s) {
  std::string out;
  for (const char32_t cp : s) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

std::string drop_invalid_utf8(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 0;
    bool valid = false;
    decode_at(s, i, len, valid);
    if (valid) out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

std::size_t code_point_count(std::string_view s) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 0;
    bool valid = false;
    decode_at(s, i, len, valid);
    i += len;
    ++n;
  }
  return n;
}

// An invalid byte uses up one of the n, as in code_point_count. Text with fewer than n code points
// comes back whole.
std::string cut(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; count < n && i < s.size(); ++count) {
    std::size_t len = 0;
    bool valid = false;
    decode_at(s, i, len, valid);
    i += len;
  }
  return std::string(s.substr(0, i));
}

namespace {

bool printable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;
  // Separators other than the plain blank are shown escaped, as a repr would.
  if (cp != ' ' && is_space(cp)) return false;
  // This is a U+FFFD truly present in the text, which is shown escaped; escaped deals with invalid
  // bytes before asking here.
  return cp != 0xFFFD;
}

// s with repr's escapes; quote (none: '\0') is escaped too.
std::string escaped(std::string_view s, char quote) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 0;
    bool valid = false;
    const char32_t cp = decode_at(s, i, len, valid);
    // The longest escape, \U with eight digits, needs 11 bytes with its terminator.
    char buf[16];
    if (!valid) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
    } else if (cp == '\\' || (quote != '\0' && cp == static_cast<char32_t>(quote))) {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (printable(cp)) {
      out.append(s.substr(i, len));
    } else if (cp < 0x100) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
      out += buf;
    } else if (cp < 0x10000) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      out += buf;
    } else {
      std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
      out += buf;
    }
    i += len;
  }
  return out;
}

}  // namespace

std::string repr(std::string_view s) {
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  // Double quotes are chosen only where they save escaping; text with both kinds takes single
  // quotes, and its own single quotes are escaped.
  const char quote = (has_single && !has_double) ? '"' : '\'';
  return quote + escaped(s, quote) + quote;
}

std::string escape_controls(std::string_view s) { return escaped(s, '\0'); }

std::string repr_or_none(const std::optional<std::string>& s) { return s ? repr(*s) : "None"; }

const char* py_bool(bool b) { return b ? "True" : "False"; }

std::string noun_for(std::int64_t n, std::string_view one, std::string_view many) {
  return std::string(n == 1 ? one : many);
}

std::string count_of(std::int64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + noun_for(n, one, many);
}

std::optional<std::int64_t> parse_int(std::string_view s) {
  s = strip(s);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A sign alone is no number, and a blank or second sign after it fails the digit test below.
  if (s.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  bool saturated = false;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so magnitude cannot wrap. At 1844674407370955161 a digit 5 still
    // fits, giving the uint64 maximum, and a 6 saturates. The loop then goes on, because a later
    // non-digit must still give nullopt.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      saturated = true;
    } else {
      magnitude = magnitude * 10 + digit;
    }
  }
  constexpr auto INT64_MAX_MAGNITUDE =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // The negative side reaches one further. Magnitude 9223372036854775808 is the minimum itself
    // and is returned directly, as it does not fit an int64 before the minus is applied.
    if (saturated || magnitude > INT64_MAX_MAGNITUDE + 1)
      return std::numeric_limits<std::int64_t>::min();
    return magnitude == INT64_MAX_MAGNITUDE + 1 ? std::numeric_limits<std::int64_t>::min()
                                                : -static_cast<std::int64_t>(magnitude);
  }
  if (saturated || magnitude > INT64_MAX_MAGNITUDE) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(magnitude);
}

double round_to(double x, int digits) {
  char buf[64];
  // Going through decimal text rounds once, on the exact value; scaling by a power of ten could
  // round the product first.
  std::snprintf(buf, sizeof buf, "%.*f", digits, x);
  return std::strtod(buf, nullptr);
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // C++ division truncates toward zero, so an inexact quotient of operands with different signs is
  // one too high: -7 / 2 gives -3 and becomes -4. b must not be zero.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// A nonzero result has the sign of b: for -7 and 2 it is -7 - (-4 * 2) = 1.
std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

std::string lower_hex(std::span<const unsigned char> bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (const unsigned char byte : bytes) {
    out += DIGITS[byte >> 4];
    out += DIGITS[byte & 0xf];
  }
  return out;
}

}  // namespace taluvex::text
