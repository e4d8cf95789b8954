// A request as a handler sees it: already whole (head and body), decoded, and bounded by the
// server's limits. Handlers never see the engine underneath.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace taluvex::web {

// ASCII case-insensitive order, for header names.
struct CaseInsensitiveLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

// Query keys, form fields, path parameters and cookies: a key sent twice keeps the last value.
using Fields = std::map<std::string, std::string, std::less<>>;
// A header sent twice keeps both values, joined as HTTP allows (", "; "; " for Cookie).
using Headers = std::map<std::string, std::string, CaseInsensitiveLess>;

// The value of key, if present.
std::optional<std::string> field(const Fields& fields, std::string_view key);

// Receives the file parts of a multipart body as they arrive, so that an upload is never held
// whole in memory. The server calls it on its event thread: each call may do a local write,
// never a wait. A false return ends the request with 413 (the sink's own cap reached).
class UploadSink {
 public:
  virtual ~UploadSink() = default;
  // A file part begins: its form name, file name and content type (empty when not given).
  virtual bool begin_file(const std::string& name, const std::string& filename,
                          const std::string& content_type) = 0;
  virtual bool write(std::string_view data) = 0;
  // The body ended whole; not called when the request failed on the way.
  virtual void finish() {}
};

struct Request {
  std::string method;
  // Percent-decoded; never holds a NUL byte (the server refuses one with 400).
  std::string path;
  // The path as sent, still percent-encoded, which routes are matched against (empty for a
  // request made in-process: its path is then taken as sent).
  std::string raw_path;
  Fields query;
  // URL-encoded fields, or the text parts of a multipart body. File parts go to the route's
  // upload sink; a route without one ignores them.
  Fields form;
  // The file parts of a multipart body that arrived: form name to file name.
  Fields files;
  Headers headers;
  // The body as received (empty for a route that streams its body to an upload sink).
  std::string body;
  // The braced segments of the route's pattern.
  Fields params;
  // The TCP peer, as the kernel reports it. No header ever stands in for it.
  std::string peer_address;
  std::uint16_t peer_port = 0;
  // The address and port of this machine that the connection reached, as the kernel reports
  // them (after any redirect of the firewall): which of its addresses a device came to. An
  // IPv4 address in IPv4's spelling, also on a dual-stack socket. Empty for a request made
  // in-process.
  std::string local_address;
  std::uint16_t local_port = 0;
  // The route's sink, after the body has streamed through it.
  std::shared_ptr<UploadSink> upload;
  // When the request's head was in (made in-process: when the request was).
  std::chrono::steady_clock::time_point received_at = std::chrono::steady_clock::now();

  std::optional<std::string> header(std::string_view name) const;
  // The cookie's value from the Cookie header; a name sent twice keeps the last value.
  std::optional<std::string> cookie(std::string_view name) const;
};

// Percent-decodes a request path ("+" stays a plus); none when it holds a NUL, raw or as %00.
// A malformed escape such as "%zz" stays as it is.
std::optional<std::string> decode_path(std::string_view raw);
// "a=1&b=x+y": keys and values decoded with "+" as a space; a key without "=" has the empty
// value; a repeated key keeps its last value. Keys or values with NUL are dropped.
Fields parse_query(std::string_view raw);
// "a=1; b=2": values taken as sent (quotes around a value removed).
Fields parse_cookies(std::string_view header);

}  // namespace taluvex::web
