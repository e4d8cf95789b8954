#include "common/base/http_client.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/base/text.hpp"
#include "common/base/unix_socket.hpp"

namespace taluvex::http_client {

namespace {

constexpr std::size_t HEAD_MAX_BYTES = std::size_t{16} * 1024;

using steady = std::chrono::steady_clock;

// The socket of one exchange, each call bounded by the request's time-out and by what is left
// of its whole.
class Connection {
 public:
  explicit Connection(const Request& request)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), timeout_(request.timeout) {
    if (fd_.get() < 0) throw Error(fmt::format("socket: {}", strerror(errno)));
    if (request.total_timeout) deadline_ = steady::now() + *request.total_timeout;
    unix_socket::set_timeouts(fd_.get(), timeout_);
  }

  void connect(const sockaddr_in& to) {
    arm("connect");
    while (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      if (errno == EINTR) continue;
      throw Error(errno == EINPROGRESS || unix_socket::is_timeout(errno)
                      ? std::string("connect timed out")
                      : fmt::format("connect: {}", strerror(errno)));
    }
  }

  void send(std::string_view data) {
    arm("write");
    try {
      unix_socket::send_all(fd_.get(), data);
    } catch (const std::system_error& e) {
      throw Error(unix_socket::is_timeout(e) ? "write timed out"
                                             : fmt::format("write: {}", e.what()));
    }
  }

  // What the peer sends next, at most max bytes; empty at the end of the stream.
  std::string read_some(std::size_t max) {
    arm("read");
    std::string buf(max, '\0');
    for (;;) {
      const ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        throw Error(unix_socket::is_timeout(errno) ? "read timed out"
                                                   : fmt::format("read: {}", strerror(errno)));
      }
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
  }

 private:
  // Without a whole-exchange bound the time-outs set at the start hold throughout.
  void arm(std::string_view call) {
    if (!deadline_) return;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - steady::now());
    if (left.count() <= 0) throw Error(fmt::format("{} timed out", call));
    unix_socket::set_timeouts(fd_.get(), std::min(timeout_, left));
  }

  unix_socket::Fd fd_;
  std::chrono::milliseconds timeout_;
  std::optional<steady::time_point> deadline_;
};

// The reply as it arrives: what was read past the part taken so far is kept for the next.
class Reader {
 public:
  Reader(Connection& connection, std::size_t body_max)
      : connection_(connection), body_max_(body_max) {}

  // The status line and headers, without the blank line that ends them.
  std::string head() { return until("\r\n\r\n", "the reply head"); }

  // A line of a chunked body, without its CRLF.
  std::string line() { return until("\r\n", "a chunk line"); }

  // Exactly n bytes, appended to out.
  void exactly(std::size_t n, std::string& out) {
    while (buffer_.size() < n) {
      if (!more()) throw Error("connection closed inside the reply body");
    }
    out.append(buffer_, 0, n);
    buffer_.erase(0, n);
  }

  // Everything up to the end of the stream, appended to out, at most body_max bytes in all.
  void to_end(std::string& out) {
    do {
      out += buffer_;
      buffer_.clear();
      if (out.size() > body_max_) oversized();
    } while (more());
  }

  std::size_t body_max() const { return body_max_; }

  [[noreturn]] void oversized() const {
    throw Error(fmt::format("reply body over {} bytes", body_max_));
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
      if (buffer_.size() > HEAD_MAX_BYTES) throw Error(fmt::format("{} too long", what));
      if (!more()) throw Error(fmt::format("connection closed inside {}", what));
    }
  }

  bool more() {
    const std::string got = connection_.read_some(4096);
    buffer_ += got;
    return !got.empty();
  }

  Connection& connection_;
  std::size_t body_max_;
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
    throw Error("malformed status line");
  }
  const std::optional<std::int64_t> status = text::parse_int(status_line.substr(9, 3));
  if (!status || *status < 100 || *status > 599) throw Error("malformed status line");
  ReplyHead out;
  out.status = static_cast<int>(*status);
  std::string_view rest = eol == std::string_view::npos ? "" : head.substr(eol + 2);
  while (!rest.empty()) {
    const std::size_t end = rest.find("\r\n");
    const std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? "" : rest.substr(end + 2);
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) throw Error("malformed reply header");
    const std::string name = text::lower(field.substr(0, colon));
    const std::string_view value = text::strip(field.substr(colon + 1));
    if (name == "content-type") {
      out.content_type = std::string(value);
    } else if (name == "content-length") {
      const std::optional<std::int64_t> length = text::parse_int(value);
      if (!length || *length < 0) throw Error("malformed content length");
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
      // Read as 64 bits on every architecture: a size that a 32-bit size_t cannot hold is a
      // body over the bound, not a malformed line.
      std::uint64_t size = 0;
      const auto [end, err] =
          std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
      if (digits.empty() || err != std::errc() || end != digits.data() + digits.size()) {
        throw Error("malformed chunk size");
      }
      if (size == 0) break;
      // Compared without adding: a size near 2^64 would wrap the sum past the bound.
      if (size > reader.body_max() - body.size()) reader.oversized();
      reader.exactly(static_cast<std::size_t>(size), body);
      if (!reader.line().empty()) throw Error("malformed chunk");
    }
    return body;
  }
  if (head.content_length) {
    if (*head.content_length > reader.body_max()) reader.oversized();
    reader.exactly(*head.content_length, body);
    return body;
  }
  reader.to_end(body);
  return body;
}

bool refused(int status, bool success_only) {
  if (success_only) return status < 200 || status >= 300;
  return status < 200 || (status >= 300 && status < 400);
}

}  // namespace

Reply send(const Request& request) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(request.port));
  if (inet_pton(AF_INET, request.address.c_str(), &to.sin_addr) != 1) {
    throw Error(fmt::format("board address {} is not IPv4", text::repr(request.address)));
  }
  Connection connection(request);
  connection.connect(to);

  const std::string host = request.port == 80
                               ? request.address
                               : fmt::format("{}:{}", request.address, request.port);
  std::string out = fmt::format(
      "{} {}{}{} HTTP/1.1\r\nHost: {}\r\nAccept: */*\r\n"
      "Connection: close\r\n",
      request.method, request.path, request.query.empty() ? "" : "?", request.query, host);
  if (request.json_body) {
    out += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n",
                       request.json_body->size());
  }
  out += "\r\n";
  if (request.json_body) out += *request.json_body;
  connection.send(out);

  Reader reader(connection, request.body_max_bytes);
  const ReplyHead head = parse_head(reader.head());
  if (refused(head.status, request.success_only)) {
    throw Error(fmt::format("status {} not passed on", head.status));
  }
  std::string body = read_body(reader, head);
  return {head.status, head.content_type, std::move(body)};
}

}  // namespace taluvex::http_client
