// A request from its head to a worker: what is refused from the head alone, the body counted
// against its limit as it comes, and the hand-off to the pool of its route.
#include <charconv>
#include <exception>
#include <system_error>

#include "common/base/text.hpp"
#include "common/web/server_internal.hpp"

namespace taluvex::web {

namespace {

// Room for the boundary and the part headers of a multipart body.
constexpr std::size_t POST_BUFFER_BYTES = 4096;

std::string media_type(const std::optional<std::string>& content_type) {
  if (!content_type) return {};
  const std::string_view value(*content_type);
  return text::lower(text::strip(value.substr(0, value.find(';'))));
}

std::optional<std::uint64_t> parse_length(const std::string& value) {
  std::uint64_t length = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return length;
}

}  // namespace

// The head is in: decide where it goes, and refuse what must be refused before any of the
// body is read.
MHD_Result Server::Engine::begin(Exchange& x, const char* method, const char* version) {
  x.started = true;
  x.request.received_at = Clock::now();
  ++in_flight;
  x.conn = connection_of(x.connection);
  if (x.conn != nullptr) {
    x.request.local_address = x.conn->local_address;
    x.request.local_port = x.conn->local_port;
  }
  const unsigned nth = head_arrived(x.connection, x.conn);
  x.last_on_connection =
      settings.keep_alive_max_requests != 0 && nth >= settings.keep_alive_max_requests;
  x.request.method = method;
  x.version = version;
  MHD_get_connection_values(x.connection, MHD_HEADER_KIND, collect_header, &x.request.headers);
  const bool trusted_request = trusted(x);
  // A door place is kept only by a connection whose first request is trusted, before anything
  // else of it is looked at.
  if (nth == 1 && x.conn->place != internal::Place::capped && !trusted_request) {
    x.last_on_connection = true;
    return refuse(x, plain_text(503, "Service Unavailable"));
  }

  // The engine parses the request line in place and hands the target on as a C string: a
  // raw NUL in it would silently cut the path short. The version follows the target and its
  // separating space in the same buffer, so a target that ends before that space held one.
  if (reinterpret_cast<std::uintptr_t>(version) != x.raw_target_at + x.raw_target.size() + 1) {
    return refuse(x, plain_text(400, "Bad Request"));
  }
  const std::size_t question = x.raw_target.find('?');
  x.request.raw_path = x.raw_target.substr(0, question);
  std::optional<std::string> path = decode_path(x.request.raw_path);
  if (!path) return refuse(x, plain_text(400, "Bad Request"));
  x.request.path = std::move(*path);
  x.decoded = true;
  if (question != std::string::npos) {
    x.request.query = parse_query(std::string_view(x.raw_target).substr(question + 1));
  }
  if (std::optional<Response> refused = app.foreign_host(x.request)) {
    return refuse(x, std::move(*refused));
  }

  Resolution resolution = app.resolve(x.request.method, x.request.raw_path);
  if (resolution.refusal) return refuse(x, std::move(*resolution.refusal));
  x.static_file = std::move(resolution.static_file);
  x.route = resolution.route;
  x.request.params = std::move(resolution.params);
  if (std::optional<Response> refused = head_refusal(x)) return refuse(x, std::move(*refused));
  x.limit = x.route != nullptr ? app.body_limit(*x.route) : settings.body_max_bytes;

  if (const std::optional<std::string> length = x.request.header("Content-Length")) {
    const std::optional<std::uint64_t> value = parse_length(*length);
    if (!value) return answer_now(x, plain_text(400, "Bad Request"));
    if (*value > x.limit) return answer_now(x, plain_text(413, "Payload Too Large"));
  }
  const std::optional<std::string> coding = x.request.header("Transfer-Encoding");
  if (coding && x.route != nullptr && !x.route->options.chunked_body &&
      text::lower(*coding).find("chunked") != std::string::npos) {
    return answer_now(x, plain_text(411, "Length Required"));
  }

  const bool multipart = media_type(x.request.header("Content-Type")) == "multipart/form-data";
  if (x.route != nullptr && x.route->options.upload) {
    x.keep_body = false;
    x.sink = x.route->options.upload(x.request);
  }
  if (multipart) {
    x.post = MHD_create_post_processor(x.connection, POST_BUFFER_BYTES, on_post_field, &x);
    if (x.post == nullptr && x.sink) return answer_now(x, plain_text(400, "Bad Request"));
  }
  if (body_coming(x.request)) body_begun(x);
  return MHD_YES;
}

// Whether the request is trusted; its device, if so, is known from now.
bool Server::Engine::trusted(const Exchange& x) {
  if (!settings.trusted || !settings.trusted(x.request)) return false;
  if (x.conn != nullptr && x.conn->end.peer) {
    known_devices.trusted(*x.conn->end.peer, settings.device_of);
  }
  return true;
}

bool Server::Engine::body_coming(const Request& head) {
  const std::optional<std::string> length = head.header("Content-Length");
  return head.header("Transfer-Encoding").has_value() ||
         (length && parse_length(*length).value_or(1) > 0);
}

void Server::Engine::body_begun(Exchange& x) const {
  if (x.conn == nullptr) return;
  const std::lock_guard lock(x.conn->state);
  x.conn->receiving_body = true;
  x.conn->body_displaceable = x.route == nullptr || !x.route->options.signed_in;
  x.conn->body_since = Clock::now();
  x.conn->body_bytes = 0;
}

void Server::Engine::body_ended(const Exchange& x) {
  if (x.conn == nullptr) return;
  const std::lock_guard lock(x.conn->state);
  x.conn->receiving_body = false;
}

// The route's head rule, on this thread: its answer, or none to go on.
std::optional<Response> Server::Engine::head_refusal(Exchange& x) const {
  if (x.route == nullptr || !x.route->options.head) return std::nullopt;
  try {
    return x.route->options.head(x.request);
  } catch (const std::exception& e) {
    log->error("{} {} failed: {}", x.request.method, printable(x.request.path), e.what());
  }
  return plain_text(500, "Internal Server Error");
}

// A piece of the body, counted against the limit as it arrives.
MHD_Result Server::Engine::receive(Exchange& x, const char* data, size_t* size) {
  const std::size_t length = *size;
  *size = 0;
  x.received += length;
  if (x.conn != nullptr) x.conn->body_bytes += length;
  if (x.received > x.limit) return cut(x, 413, "Payload Too Large");
  if (x.keep_body) x.request.body.append(data, length);
  if (x.post != nullptr && MHD_post_process(x.post, data, length) != MHD_YES) {
    if (x.sink_refused) return cut(x, 413, "Payload Too Large");
    if (x.sink) return cut(x, 400, "Bad Request");
    // A form that does not parse leaves the fields read so far; the raw body stays.
    MHD_destroy_post_processor(x.post);
    x.post = nullptr;
  }
  return MHD_YES;
}

// The whole request is in: hand it to a worker.
MHD_Result Server::Engine::finish_body(Exchange& x) {
  body_ended(x);
  if (x.post != nullptr) {
    const MHD_Result whole = MHD_destroy_post_processor(x.post);
    x.post = nullptr;
    if (x.sink_refused) return answer_now(x, plain_text(413, "Payload Too Large"));
    if (whole != MHD_YES && x.sink) return answer_now(x, plain_text(400, "Bad Request"));
  }
  if (x.keep_body &&
      media_type(x.request.header("Content-Type")) == "application/x-www-form-urlencoded") {
    x.request.form = parse_query(x.request.body);
  }
  if (x.sink) {
    x.sink->finish();
    x.request.upload = x.sink;
  }
  x.dispatched = true;
  if (x.route != nullptr && x.route->options.never_blocks) {
    // No hand-off: a worker's wake-up and the connection's suspension and resumption would
    // cost more than the answer itself.
    return answer_now(x, answer(x, true));
  }
  WorkerPool& pool = pool_of(x);
  const int rank = rank_of(x);
  suspend(x);
  Exchange* exchange = &x;
  const bool taken = pool.submit(
      [this, exchange](bool run) {
        exchange->response = answer(*exchange, run);
        MHD_resume_connection(exchange->connection);
      },
      rank);
  if (!taken) {
    x.response = busy(x);
    MHD_resume_connection(x.connection);
  }
  return MHD_YES;
}

Response Server::Engine::answer(Exchange& x, bool run) const {
  try {
    return run ? handle(x) : busy(x);
  } catch (const std::exception& e) {
    log->error("{} {} failed: {}", x.request.method, printable(x.request.path), e.what());
  }
  return plain_text(500, "Internal Server Error");
}

Response Server::Engine::handle(Exchange& x) const {
  if (x.static_file) return app.serve_static(*x.static_file);
  return app.run(*x.route, x.request);
}

Response Server::Engine::busy(Exchange& x) const {
  if (x.route != nullptr && !x.route->options.share.empty()) {
    return app.shares().at(x.route->options.share).busy(x.request);
  }
  return plain_text(503, "Service Unavailable");
}

int Server::Engine::rank_of(const Exchange& x) const {
  if (x.route == nullptr || x.route->options.share.empty()) {
    return settings.rank ? settings.rank(x.request) : 0;
  }
  const WorkerShare& share = app.shares().at(x.route->options.share);
  return share.rank ? share.rank(x.request) : 0;
}

WorkerPool& Server::Engine::pool_of(const Exchange& x) {
  if (x.route != nullptr && !x.route->options.share.empty()) {
    return *shares.at(x.route->options.share);
  }
  return *workers;
}

void Server::Engine::suspend(Exchange& x) {
  x.suspended = true;
  ++suspended;
  MHD_suspend_connection(x.connection);
}

}  // namespace taluvex::web
