/*
 * Brings typed MAC addresses to one lower-case spelling and tests for that spelling, which lets
 * is_group() read a fixed position.
 */
#include "common/base/mac.hpp"

#include "common/base/text.hpp"

namespace taluvex::mac {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::optional<std::string> canonical(std::string_view raw) {
  std::string digits;
  for (const char c : text::lower(text::strip(raw))) {
    if (is_hex(c)) digits += c;
  }
  // Letters a to f in surrounding words count too: "MAC" before a full address makes 14 digits,
  // hence none.
  if (digits.size() != 12) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    if (i > 0) out += ':';
    out.append(digits, i, 2);
  }
  return out;
}

std::string folded(std::string_view raw) { return text::lower(text::strip(raw)); }

bool is_canonical(std::string_view mac) {
  if (mac.size() != 17) return false;
  for (std::size_t i = 0; i < mac.size(); ++i) {
    if (i % 3 == 2 ? mac[i] != ':' : !is_hex(mac[i])) return false;
  }
  return true;
}

bool is_group(std::string_view mac) {
  if (!is_canonical(mac)) return false;
  const char low = mac[1];
  // "01:..." gives 1, odd, a group; "aa:..." gives 10, even, none.
  const int value = low <= '9' ? low - '0' : low - 'a' + 10;
  return (value & 1) != 0;
}

}  // namespace taluvex::mac
