// Answers handed to the engine (their text held, never copied, or streamed from a worker), the
// fixed answer that ends a body cut short, and the access log line of every request.
#include <sys/socket.h>

#include <algorithm>
#include <exception>
#include <iterator>

#include "common/base/fmt.hpp"
#include "common/web/server_internal.hpp"

namespace taluvex::web {

namespace {

constexpr std::size_t STREAM_BLOCK_BYTES = std::size_t{32} * 1024;

// Lets go of an answer's text once the engine has sent it.
void release_text(void* held) { delete static_cast<std::shared_ptr<const std::string>*>(held); }

}  // namespace

// A refusal decided from the head. An answer queued before the request is whole closes the
// connection, which is right when a body is on its way (it is not read) but would end a
// kept connection for nothing otherwise: then the answer waits for the (empty) end.
MHD_Result Server::Engine::refuse(Exchange& x, Response response) {
  if (body_coming(x.request)) return answer_now(x, std::move(response));
  x.response = std::move(response);
  return MHD_YES;
}

MHD_Result Server::Engine::answer_now(Exchange& x, Response response) {
  x.response = std::move(response);
  return queue(x);
}

MHD_Result Server::Engine::queue(Exchange& x) {
  Response& answer = *x.response;
  MHD_Response* response = nullptr;
  if (answer.provider) {
    x.stream = std::make_shared<Stream>();
    x.stream->provider = std::move(answer.provider);
    auto* context = new StreamContext{this, x.connection, x.stream, &pool_of(x)};
    response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, STREAM_BLOCK_BYTES, read_stream,
                                                 context, free_stream);
    if (response == nullptr) delete context;
  } else if (!answer.shared_body && answer.body.empty()) {
    // Nothing to hold (a redirect, say).
    response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
  } else {
    // The engine sends from a text the response holds until it is done with it: the body is
    // moved there, or the shared text taken as it is, never copied.
    auto* held = new std::shared_ptr<const std::string>(
        answer.shared_body ? std::move(answer.shared_body)
                           : std::make_shared<const std::string>(std::move(answer.body)));
    const std::string& text = **held;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): the engine only reads it.
    response = MHD_create_response_from_buffer_with_free_callback_cls(
        text.size(), const_cast<char*>(text.data()), release_text, held);
    if (response == nullptr) delete held;
  }
  if (response == nullptr) return MHD_NO;
  for (const auto& [name, value] : answer.headers) {
    if (MHD_add_response_header(response, name.c_str(), value.c_str()) != MHD_YES) {
      log->warn("header {} not sent with {} {}", name, x.request.method, printable(x.request.path));
    }
  }
  if (x.last_on_connection) MHD_add_response_header(response, "Connection", "close");
  x.status = answer.status;
  const MHD_Result queued =
      MHD_queue_response(x.connection, static_cast<unsigned>(answer.status), response);
  MHD_destroy_response(response);
  if (queued == MHD_YES) lift_idle_timeout(x.connection, x.conn);
  return queued;
}

// Ends a request whose body has begun to arrive: the engine cannot queue an answer then, so
// a fixed one is written on the socket (nothing else is in flight on it) and the connection
// closed, leaving the rest of the body unread.
MHD_Result Server::Engine::cut(Exchange& x, int status, std::string_view reason) {
  const std::string answer = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      status, reason, reason.size(), reason);
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(x.connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (info != nullptr) {
    (void)::send(info->connect_fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  x.status = status;
  return MHD_NO;
}

void Server::Engine::log_access(const Exchange& x) {
  int status = x.status;
  if (status == 0) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(x.connection, MHD_CONNECTION_INFO_HTTP_STATUS);
    if (info != nullptr) status = static_cast<int>(info->http_status);
  }
  const std::string_view path =
      x.decoded ? std::string_view(x.request.path)
                : std::string_view(x.raw_target).substr(0, x.raw_target.find('?'));
  // Made in place: a line of the usual length costs no allocation.
  fmt::memory_buffer line;
  fmt::format_to(std::back_inserter(line), "{}:{} - \"{} {} {}\" ", x.request.peer_address,
                 x.request.peer_port, x.started ? std::string_view(x.request.method) : "-",
                 printable(path), x.version);
  if (status != 0) {
    fmt::format_to(std::back_inserter(line), "{}", status);
  } else {
    line.push_back('-');
  }
  access.info(x.request.peer_address, std::string_view(line.data(), line.size()));
}

ssize_t Server::Engine::read_stream(void* cls, uint64_t, char* buffer, size_t max) {
  auto& context = *static_cast<StreamContext*>(cls);
  Stream& stream = *context.stream;
  if (stream.suspended.exchange(false)) --context.engine->suspended;
  {
    const std::lock_guard lock(stream.mutex);
    if (stream.offset < stream.ready.size()) {
      const std::size_t n = std::min(max, stream.ready.size() - stream.offset);
      stream.ready.copy(buffer, n, stream.offset);
      stream.offset += n;
      return static_cast<ssize_t>(n);
    }
    if (stream.failed) return MHD_CONTENT_READER_END_WITH_ERROR;
    if (stream.done) return MHD_CONTENT_READER_END_OF_STREAM;
  }
  // Nothing ready: a worker makes the next piece while the connection waits suspended.
  Engine* engine = context.engine;
  MHD_Connection* connection = context.connection;
  std::shared_ptr<Stream> shared = context.stream;
  stream.suspended = true;
  ++engine->suspended;
  MHD_suspend_connection(connection);
  context.pool->submit_continuation([engine, connection, shared](bool run) {
    std::string piece;
    bool more = false;
    bool failed = !run;
    if (run) {
      try {
        more = shared->provider(piece);
      } catch (const std::exception& e) {
        engine->log->error("streamed answer failed: {}", e.what());
        failed = true;
      }
    }
    {
      const std::lock_guard lock(shared->mutex);
      shared->ready = std::move(piece);
      shared->offset = 0;
      shared->failed = failed;
      shared->done = !more;
    }
    MHD_resume_connection(connection);
  });
  return 0;
}

void Server::Engine::free_stream(void* cls) { delete static_cast<StreamContext*>(cls); }

}  // namespace taluvex::web
