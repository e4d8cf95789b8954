// The HTTP client of the sub-vendo boards: they speak plain HTTP/1.1 on the LAN, one request a
// connection. A small client of our own instead of a general one, which would bring a TLS
// library and its start-up into every program that calls a board.
//
// A board is a device on a customer segment, so everything it sends is bounded: the reply
// head, the body, the wait for each connect, send and read, and optionally the whole exchange.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

namespace taluvex::http_client {

// No reply the caller takes: a transport failure, a time-out, a malformed or oversized reply,
// or a status refused. what() says which.
class Error : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Request {
  std::string address;  // a strict dotted quad
  int port = 80;
  std::string method = "GET";
  std::string path;
  std::string query;  // encoded already, sent as it is; no "?" when empty
  // A body, even empty, goes with Content-Type: application/json.
  std::optional<std::string> json_body;
  std::chrono::milliseconds timeout{0};  // each connect, send and read
  // The whole exchange, from the connect to the body's last byte, when set.
  std::optional<std::chrono::milliseconds> total_timeout;
  std::size_t body_max_bytes = 0;
  // Refuse a status outside 2xx before its body is read.
  bool success_only = false;
};

struct Reply {
  int status = 0;
  std::string content_type;  // as sent; empty when absent
  std::string body;
};

// One request on a new connection, closed after the reply. The body may be framed by length,
// in chunks or by the end of the stream. Interim (1xx) and redirect (3xx) replies are refused:
// the client follows nothing. Throws Error.
Reply send(const Request& request);

}  // namespace taluvex::http_client
