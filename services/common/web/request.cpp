/*
 * Decodes a request's path, query strings and cookies, and looks values up in the maps that
 * result. The path and the query share one percent decoder but differ in what a NUL costs: the
 * whole path, or just the pair that holds it. Cookies are not percent-decoded, and the header is
 * parsed again at each cookie lookup.
 */
#include "common/web/request.hpp"

#include <algorithm>

#include "common/base/text.hpp"

namespace taluvex::web {

namespace {

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes text, with "+" as a space when plus_is_space; none when the result would
// hold a NUL.
std::optional<std::string> percent_decode(std::string_view raw, bool plus_is_space) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    // Two characters must follow the percent sign: for a raw text of "%4" the test is 0 + 2 < 2,
    // which fails, and the sign is kept as it is.
    if (c == '%' && i + 2 < raw.size()) {
      const int high = hex_value(raw[i + 1]);
      const int low = hex_value(raw[i + 2]);
      if (high >= 0 && low >= 0) {
        // "%2F" gives 2 * 16 + 15 = 47, a slash. Stepping over both digits means output is not
        // decoded twice: "%2541" becomes "%41", not "A".
        c = static_cast<char>(high * 16 + low);
        i += 2;
      }
    } else if (c == '+' && plus_is_space) {
      c = ' ';
    }
    if (c == '\0') return std::nullopt;
    out += c;
  }
  return out;
}

}  // namespace

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  // "Host" and "HOST" count as one key in a map because neither sorts before the other.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return lower_ascii(x) < lower_ascii(y); });
}

std::optional<std::string> field(const Fields& fields, std::string_view key) {
  const auto it = fields.find(key);
  if (it == fields.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Request::header(std::string_view name) const {
  const auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  const std::optional<std::string> raw = header("Cookie");
  if (!raw) return std::nullopt;
  return field(parse_cookies(*raw), name);
}

std::optional<std::string> decode_path(std::string_view raw) { return percent_decode(raw, false); }

Fields parse_query(std::string_view raw) {
  Fields out;
  // Splitting comes before decoding, so an encoded separator stays inside its value: "a=1%262"
  // gives a the value "1&2".
  for (const std::string& pair : text::split(raw, '&')) {
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    const std::optional<std::string> key =
        percent_decode(std::string_view(pair).substr(0, eq), true);
    const std::optional<std::string> value =
        eq == std::string::npos ? std::optional<std::string>("")
                                : percent_decode(std::string_view(pair).substr(eq + 1), true);
    if (key && value) out.insert_or_assign(*key, *value);
  }
  return out;
}

Fields parse_cookies(std::string_view header) {
  Fields out;
  for (const std::string& pair : text::split(header, ';')) {
    // The first equals sign divides the pair, so "a=b=c" gives a the value "b=c".
    const std::size_t eq = pair.find('=');
    if (eq == std::string::npos) continue;
    const std::string_view name = text::strip(std::string_view(pair).substr(0, eq));
    std::string_view value = text::strip(std::string_view(pair).substr(eq + 1));
    if (name.empty()) continue;
    // Without the size test a lone quote would count as both the opening and the closing one and
    // be lost.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    out.insert_or_assign(std::string(name), std::string(value));
  }
  return out;
}

}  // namespace taluvex::web
