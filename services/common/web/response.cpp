/*
 * Builds responses and checks what goes into their headers. set_header() and add_header() both run
 * check_header() before they touch the list, so a value with a line break throws HeaderError
 * instead of starting a header of its own. The body helpers fill in the body and its content type;
 * the redirect and cookie helpers check and format their text first, then hand it to one of those
 * two methods.
 */
#include "common/web/response.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/web/request.hpp"

namespace taluvex::web {

namespace {

bool is_token_char(char c) {
  const auto byte = static_cast<unsigned char>(c);
  // Read as unsigned, bytes from 0x80 up fail here as well; a plain char may be negative and would
  // compare differently.
  if (byte <= 0x20 || byte >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

bool is_token(std::string_view text) {
  // all_of() is true for an empty range, so the empty name has to be refused separately.
  return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}

void check_header(std::string_view name, std::string_view value) {
  if (!is_token(name)) throw HeaderError(fmt::format("header name {:?} refused", name));
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    // Tab is the one control character let through. Bytes from 0x80 up pass too, so UTF-8 text in
    // a value is accepted.
    if ((byte < 0x20 && c != '\t') || byte == 0x7f) {
      throw HeaderError(fmt::format("header {} refused: control character in its value", name));
    }
  }
}

bool is_cookie_octet(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte > 0x20 && byte < 0x7f && c != '"' && c != ',' && c != ';' && c != '\\';
}

Response redirect_with(int status, std::string_view location) {
  // Browsers take "//name" as the address of another server and read a backslash there like a
  // slash, so both are refused in second place. "/" alone passes.
  if (location.empty() || location[0] != '/' ||
      (location.size() > 1 && (location[1] == '/' || location[1] == '\\'))) {
    throw HeaderError(fmt::format("redirect to {:?} refused: not a path of this server", location));
  }
  std::string encoded;
  for (const char c : location) {
    const auto byte = static_cast<unsigned char>(c);
    // A percent sign is copied as it is, so a path that is already encoded is not encoded twice:
    // "/a b" becomes "/a%20b", and "/a%20b" stays.
    if (byte <= 0x20 || byte >= 0x7f) {
      encoded += fmt::format("%{:02X}", byte);
    } else {
      encoded += c;
    }
  }
  Response response;
  response.status = status;
  response.set_header("Location", encoded);
  return response;
}

std::string cookie_text(std::string_view name, std::string_view value,
                        const CookieOptions& options, std::optional<std::chrono::seconds> max_age) {
  if (!is_token(name)) throw HeaderError(fmt::format("cookie name {:?} refused", name));
  // An empty value passes, which delete_cookie() relies on.
  if (!std::all_of(value.begin(), value.end(), is_cookie_octet)) {
    throw HeaderError(fmt::format("cookie {} refused: its value holds a byte a cookie cannot", name));
  }
  std::string out = fmt::format("{}={}; Path={}", name, value, options.path);
  // Zero seconds is still written out; only an absent max_age drops the attribute, which leaves a
  // cookie that ends with the browser session.
  if (max_age) out += fmt::format("; Max-Age={}", max_age->count());
  if (options.http_only) out += "; HttpOnly";
  if (!options.same_site.empty()) out += "; SameSite=" + options.same_site;
  return out;
}

}  // namespace

void Response::set_header(std::string_view name, std::string_view value) {
  // Checked before the erase, so a refused value leaves the earlier header in place.
  check_header(name, value);
  // Two names are equal when neither sorts before the other. Each earlier header of that name
  // goes, including those from add_header().
  std::erase_if(headers, [name](const auto& header) {
    return !CaseInsensitiveLess{}(header.first, name) && !CaseInsensitiveLess{}(name, header.first);
  });
  headers.emplace_back(name, value);
}

// Keeps earlier headers of the same name, as Set-Cookie needs: each cookie has to travel in a
// header of its own.
void Response::add_header(std::string_view name, std::string_view value) {
  check_header(name, value);
  headers.emplace_back(name, value);
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (!CaseInsensitiveLess{}(key, name) && !CaseInsensitiveLess{}(name, key)) return value;
  }
  return std::nullopt;
}

Response plain_text(int status, std::string body) {
  Response response;
  response.status = status;
  response.body = std::move(body);
  response.set_header("Content-Type", "text/plain; charset=utf-8");
  return response;
}

Response html(std::string body, int status) {
  Response response;
  response.status = status;
  response.body = std::move(body);
  response.set_header("Content-Type", "text/html; charset=utf-8");
  return response;
}

std::string json_text(const nlohmann::ordered_json& value, int indent, bool ensure_ascii) {
  // With the replace handler, bytes that are not valid UTF-8 come out as the replacement
  // character; the library's default would throw.
  return value.dump(indent, ' ', ensure_ascii, nlohmann::ordered_json::error_handler_t::replace);
}

Response json(const JsonAnswer& answer) {
  Response response;
  response.status = answer.status;
  response.body = json_text(answer.body);
  response.set_header("Content-Type", "application/json");
  return response;
}

Response stream(const std::string& content_type, ContentProvider provider) {
  Response response;
  response.set_header("Content-Type", content_type);
  response.provider = std::move(provider);
  return response;
}

Response redirect(std::string_view location) { return redirect_with(302, location); }

// After a 303 the browser fetches the target with GET, so reloading the page it lands on does not
// post the form again.
Response see_other(std::string_view location) { return redirect_with(303, location); }

// Undone by parse_query(): "a b&c" becomes "a+b%26c", and a plus sign goes out as "%2B" so that it
// does not come back as a space.
std::string form_encode(std::string_view value) {
  std::string out;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
        (byte >= '0' && byte <= '9') || c == '_' || c == '.' || c == '-' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", byte);
    }
  }
  return out;
}

void set_cookie(Response& response, std::string_view name, std::string_view value,
                const CookieOptions& options) {
  response.add_header("Set-Cookie", cookie_text(name, value, options, options.max_age));
}

// A browser replaces a cookie only when name and path match, so options must carry the path it was
// set with. Their max_age is ignored in favour of zero, which expires the cookie at once.
void delete_cookie(Response& response, std::string_view name, const CookieOptions& options) {
  response.add_header("Set-Cookie", cookie_text(name, "", options, std::chrono::seconds{0}));
}

}  // namespace taluvex::web
