#include "common/web/cross_site.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/base/text.hpp"

namespace taluvex::web {

namespace {

// The frame serves plain HTTP alone: a page of the same host and port under https is another
// site (whatever answers there), never this one.
constexpr std::string_view OWN_SCHEME = "http";

struct Authority {
  std::string scheme;
  std::string host;
  int port = 0;
  bool operator==(const Authority&) const = default;
};

// "host", "host:port", "[v6]" or "[v6]:port" under scheme, with default_port for a missing or
// empty port; none for anything else.
std::optional<Authority> parse_authority(std::string_view scheme, std::string_view text,
                                         int default_port) {
  std::string_view host = text;
  std::string_view port;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(0, close + 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.empty() || host.find_first_of(" ,@/\\") != std::string_view::npos) return std::nullopt;
  Authority out{std::string(scheme), text::lower(host), default_port};
  if (!port.empty()) {
    if (port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    const std::optional<std::int64_t> number = text::parse_int(port);
    if (!number || *number < 1 || *number > 65535) return std::nullopt;
    out.port = static_cast<int>(*number);
  }
  return out;
}

// The scheme, host and port of an http or https URL (an Origin is one without a path).
std::optional<Authority> url_authority(std::string_view url) {
  const std::size_t separator = url.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  const std::string scheme = text::lower(url.substr(0, separator));
  int default_port = 0;
  if (scheme == "http") {
    default_port = 80;
  } else if (scheme == "https") {
    default_port = 443;
  } else {
    return std::nullopt;
  }
  std::string_view rest = url.substr(separator + 3);
  return parse_authority(scheme, rest.substr(0, rest.find_first_of("/?#")), default_port);
}

}  // namespace

bool cross_site(const Request& request) {
  std::optional<std::string> source = request.header("Origin");
  if (!source) source = request.header("Referer");
  if (!source) return false;
  const std::optional<std::string> host = request.header("Host");
  if (!host) return true;
  const std::optional<Authority> from = url_authority(text::strip(*source));
  const std::optional<Authority> to = parse_authority(OWN_SCHEME, text::strip(*host), 80);
  return !from || !to || *from != *to;
}

std::optional<std::string> host_of(std::string_view host_header) {
  std::optional<Authority> authority = parse_authority(OWN_SCHEME, text::strip(host_header), 80);
  if (!authority) return std::nullopt;
  std::string& host = authority->host;
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  return std::move(host);
}

Response cross_site_refusal() { return json(error_answer(403, "cross_site")); }

}  // namespace taluvex::web
