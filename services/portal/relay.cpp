#include "portal/relay.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <utility>

#include "common/base/text.hpp"
#include "common/base/unix_socket.hpp"
#include "portal/identity.hpp"
#include "portal/portal.hpp"

namespace taluvex::portal::relay {

namespace {

const char* const SHARE = "relay";

// Every relay answer, the board's or ours: a browser must not read it as anything but JSON.
web::Response no_sniff(web::Response res) {
  res.set_header("X-Content-Type-Options", "nosniff");
  return res;
}

web::Response answer_error(int status, const char* error) {
  return no_sniff(web::json(error_answer(status, error)));
}

}  // namespace

std::string sid_query(std::string_view value) { return "sid=" + web::form_encode(value); }

bool is_json_media_type(std::string_view content_type) {
  for (const char c : content_type) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7e) return false;
  }
  const std::string_view type = text::strip(content_type.substr(0, content_type.find(';')));
  return text::lower(type) == "application/json";
}

namespace {

// The boards speak plain HTTP on the LAN, one request a connection: a small client of our own
// instead of a general one, which would bring a TLS library and its start-up into a process
// that never speaks TLS.
constexpr std::size_t HEAD_MAX_BYTES = std::size_t{16} * 1024;

// Reads what the board sends next, at most max bytes; empty at the end of the stream.
std::string read_some(int fd, std::size_t max) {
  std::string buf(max, '\0');
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      throw RelayError(unix_socket::is_timeout(errno) ? "read timed out"
                                                      : fmt::format("read: {}", strerror(errno)));
    }
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
}

// The reply as it arrives: what was read past the part taken so far is kept for the next.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}

  // The status line and headers, without the blank line that ends them.
  std::string head() { return until("\r\n\r\n", "the reply head"); }

  // A line of a chunked body, without its CRLF.
  std::string line() { return until("\r\n", "a chunk line"); }

  // Exactly n bytes, appended to out.
  void exactly(std::size_t n, std::string& out) {
    while (buffer_.size() < n) {
      if (!more()) throw RelayError("connection closed inside the reply body");
    }
    out.append(buffer_, 0, n);
    buffer_.erase(0, n);
  }

  // Everything up to the end of the stream, appended to out, at most max bytes in all.
  void to_end(std::string& out, std::size_t max) {
    do {
      out += buffer_;
      buffer_.clear();
      if (out.size() > max) oversized();
    } while (more());
  }

  [[noreturn]] static void oversized() {
    throw RelayError(fmt::format("reply body over {} bytes", BODY_MAX_BYTES));
  }

 private:
  // What comes before the next end mark, which is taken too; at most HEAD_MAX_BYTES.
  std::string until(std::string_view end_mark, std::string_view what) {
    for (;;) {
      if (const std::size_t end = buffer_.find(end_mark); end != std::string::npos) {
        std::string out = buffer_.substr(0, end);
        buffer_.erase(0, end + end_mark.size());
        return out;
      }
      if (buffer_.size() > HEAD_MAX_BYTES) throw RelayError(fmt::format("{} too long", what));
      if (!more()) throw RelayError(fmt::format("connection closed inside {}", what));
    }
  }

  bool more() {
    const std::string got = read_some(fd_, 4096);
    buffer_ += got;
    return !got.empty();
  }

  int fd_;
  std::string buffer_;
};

struct ReplyHead {
  int status = 0;
  std::string content_type;
  std::optional<std::size_t> content_length;
  bool chunked = false;
};

ReplyHead parse_head(std::string_view head) {
  const std::size_t eol = head.find("\r\n");
  const std::string_view status_line = head.substr(0, eol);
  // "HTTP/1.x NNN reason"
  if (status_line.size() < 12 || !status_line.starts_with("HTTP/1.") || status_line[8] != ' ' ||
      (status_line.size() > 12 && status_line[12] != ' ')) {
    throw RelayError("malformed status line");
  }
  const std::optional<std::int64_t> status = text::parse_int(status_line.substr(9, 3));
  if (!status || *status < 100 || *status > 599) throw RelayError("malformed status line");
  ReplyHead out;
  out.status = static_cast<int>(*status);
  std::string_view rest = eol == std::string_view::npos ? "" : head.substr(eol + 2);
  while (!rest.empty()) {
    const std::size_t end = rest.find("\r\n");
    const std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? "" : rest.substr(end + 2);
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) throw RelayError("malformed reply header");
    const std::string name = text::lower(field.substr(0, colon));
    const std::string_view value = text::strip(field.substr(colon + 1));
    if (name == "content-type") {
      out.content_type = std::string(value);
    } else if (name == "content-length") {
      const std::optional<std::int64_t> length = text::parse_int(value);
      if (!length || *length < 0) throw RelayError("malformed content length");
      out.content_length = static_cast<std::size_t>(*length);
    } else if (name == "transfer-encoding") {
      out.chunked = text::lower(value) == "chunked";
    }
  }
  return out;
}

std::string read_body(Reader& reader, const ReplyHead& head) {
  std::string body;
  if (head.chunked) {
    for (;;) {
      const std::string size_line = reader.line();
      const std::string_view digits =
          text::strip(std::string_view(size_line).substr(0, size_line.find(';')));
      std::size_t size = 0;
      const auto [end, err] =
          std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
      if (digits.empty() || err != std::errc() || end != digits.data() + digits.size()) {
        throw RelayError("malformed chunk size");
      }
      if (size == 0) break;
      if (body.size() + size > BODY_MAX_BYTES) Reader::oversized();
      reader.exactly(size, body);
      if (!reader.line().empty()) throw RelayError("malformed chunk");
    }
    return body;
  }
  if (head.content_length) {
    if (*head.content_length > BODY_MAX_BYTES) Reader::oversized();
    reader.exactly(*head.content_length, body);
    return body;
  }
  reader.to_end(body, BODY_MAX_BYTES);
  return body;
}

}  // namespace

BoardReply esp_relay(const std::string& esp_ip, const std::string& path, const std::string& method,
                     const std::string& query, const std::optional<std::string>& body) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(ESP_API_PORT);
  if (inet_pton(AF_INET, esp_ip.c_str(), &to.sin_addr) != 1) {
    throw RelayError(fmt::format("board address {} is not IPv4", text::repr(esp_ip)));
  }
  const unix_socket::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) throw RelayError(fmt::format("socket: {}", strerror(errno)));
  // Bounds the connect, each send and each read alike.
  unix_socket::set_timeouts(fd.get(), ESP_PROXY_TIMEOUT);
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    if (errno == EINTR) continue;
    throw RelayError(errno == EINPROGRESS || unix_socket::is_timeout(errno)
                         ? std::string("connect timed out")
                         : fmt::format("connect: {}", strerror(errno)));
  }

  // The query is encoded already and goes as it is.
  std::string request = fmt::format(
      "{} {}{}{} HTTP/1.1\r\nHost: {}\r\nAccept: */*\r\n"
      "Connection: close\r\n",
      method, path, query.empty() ? "" : "?", query, esp_ip);
  if (body) {
    request +=
        fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body->size());
  }
  request += "\r\n";
  if (body) request += *body;
  try {
    unix_socket::send_all(fd.get(), request);
  } catch (const std::system_error& e) {
    throw RelayError(unix_socket::is_timeout(e) ? "write timed out"
                                                : fmt::format("write: {}", e.what()));
  }

  Reader reader(fd.get());
  const ReplyHead head = parse_head(reader.head());
  if (head.status < 200 || (head.status >= 300 && head.status < 400)) {
    throw RelayError(fmt::format("status {} not passed on", head.status));
  }
  std::string received = read_body(reader, head);
  std::string content_type = head.content_type;
  if (content_type.empty()) {
    content_type = "application/json";
  } else if (!is_json_media_type(content_type)) {
    throw RelayError(fmt::format("content type {} not passed on", text::repr(content_type)));
  }
  return {head.status, std::move(content_type), std::move(received)};
}

web::Response sub_proxy(const web::Request& req, const std::string& path, const std::string& method,
                        bool pass_sid) {
  const Client client = http::client_of(req);
  const auto [vlan, esp_ip] = esp_for_client(client.ip());
  if (!vlan) return answer_error(400, "not on a sub-vendo");
  if (!esp_ip) return answer_error(503, "vendo not ready \u2014 the ESP hasn't checked in yet");
  std::string query;
  if (pass_sid) {
    const std::string sid = web::field(req.query, "sid").value_or("");
    if (!sid.empty()) query = sid_query(sid);
  }
  std::optional<std::string> body;
  if (method == "POST") body = req.body;
  try {
    const BoardReply reply = esp_relay(*esp_ip, path, method, query, body);
    web::Response res;
    res.status = reply.status;
    res.body = reply.body;
    res.set_header("Content-Type", reply.content_type);
    return no_sniff(std::move(res));
  } catch (const std::exception& e) {
    logger()->warn("sub proxy {} vlan={} esp={} failed: {}", path, *vlan, *esp_ip, e.what());
  }
  return answer_error(502, "vendo unreachable");
}

void add_routes(web::App& app) {
  // Runs on the event thread: it answers without a look-up.
  const auto busy = [](web::Request& req) {
    logger()->debug("sub proxy {}: no relay worker free in time", web::printable(req.path));
    return answer_error(502, "vendo unreachable");
  };
  app.add_share(SHARE,
                {.workers = WORKERS, .queue_max = QUEUE_MAX, .max_wait = QUEUE_WAIT, .busy = busy});
  struct Route {
    const char* portal_path;
    const char* board_path;
    const char* method;
  };
  static constexpr Route routes[] = {
      {"/api/sub/status", "/api/status", "GET"},
      {"/api/sub/rates", "/api/rates", "GET"},
      {"/api/sub/insert-coin/start", "/api/insert-coin/start", "POST"},
      {"/api/sub/insert-coin/stop", "/api/insert-coin/stop", "POST"},
      {"/api/sub/done", "/api/done", "POST"},
      {"/api/sub/extend/start", "/api/extend/start", "POST"},
  };
  for (const Route& route : routes) {
    const std::string method = route.method;
    const std::string board_path = route.board_path;
    const bool pass_sid = board_path == "/api/status";
    auto handler = [board_path, method, pass_sid](web::Request& req) {
      return sub_proxy(req, board_path, method, pass_sid);
    };
    if (method == "GET") {
      app.get(route.portal_path, std::move(handler), {.share = SHARE});
    } else {
      app.post(route.portal_path, std::move(handler), {.share = SHARE});
    }
  }
}

}  // namespace taluvex::portal::relay
