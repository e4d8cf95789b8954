// An answer as a handler builds it. Every header passes through one check, so no text from
// outside can split a header or add one: a value with CR, LF or NUL is refused.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/web/answer.hpp"

namespace taluvex::web {

// A header, a location or a cookie that the frame refuses to send: a fault of the code that
// built it, answered 500 like any other failure.
class HeaderError : public std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// The next piece of a streamed body, produced on a worker: append it to `out` and return true,
// or return false once the body is complete. An exception ends the transfer without its final
// chunk, so the client sees it incomplete rather than a short file that looks whole.
using ContentProvider = std::function<bool(std::string& out)>;

struct Response {
  int status = 200;
  // In order; a name may repeat (Set-Cookie).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, sent in place of `body` and never copied: one text that many answers share.
  std::shared_ptr<const std::string> shared_body;
  // When set, the body is streamed from it (chunked) and neither of the above is sent.
  ContentProvider provider;

  // Replaces every header of that name. Throws HeaderError on a name that is not a token or a
  // value with a control character other than tab.
  void set_header(std::string_view name, std::string_view value);
  // Adds one more header of that name (same checks).
  void add_header(std::string_view name, std::string_view value);
  std::optional<std::string> header(std::string_view name) const;
};

Response plain_text(int status, std::string body);
Response html(std::string body, int status = 200);
Response json(const JsonAnswer& answer);
// The text of a JSON value as every answer sends it. Stored text (a board's grant name, a
// voucher code, a setting) may hold bytes that are not UTF-8: they are sent as U+FFFD rather
// than failing the whole answer.
std::string json_text(const nlohmann::ordered_json& value, int indent = -1,
                      bool ensure_ascii = false);
// An answer whose body is streamed from provider.
Response stream(const std::string& content_type, ContentProvider provider);

// A redirect to a path of this server: 302, or 303 after a form post. The location must begin
// with a single "/" (never another site); spaces, control and non-ASCII bytes in it are
// percent-encoded. Throws HeaderError on any other location.
Response redirect(std::string_view location);
Response see_other(std::string_view location);

// "a b&c" -> "a+b%26c": a value for a query string or a form body.
std::string form_encode(std::string_view value);

struct CookieOptions {
  std::string path = "/";
  std::optional<std::chrono::seconds> max_age;
  bool http_only = true;
  // "Strict", "Lax", or empty for none.
  std::string same_site = "Lax";
};
// Adds a Set-Cookie header. Throws HeaderError on a name that is not a token, or a value with
// a control character, a space, '"', ',', ';' or '\'.
void set_cookie(Response& response, std::string_view name, std::string_view value,
                const CookieOptions& options = {});
// Tells the client to forget the cookie (empty value, Max-Age=0) on the same path.
void delete_cookie(Response& response, std::string_view name, const CookieOptions& options = {});

}  // namespace taluvex::web
