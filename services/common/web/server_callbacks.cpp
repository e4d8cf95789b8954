// The engine's calls into the server: a connection set up or closed, a request's line, head,
// body and end, and the fields of a form as the engine parses them.
#include <cstdio>
#include <cstring>

#include "common/base/text.hpp"
#include "common/web/server_internal.hpp"

namespace taluvex::web {

void Server::Engine::on_error_log(void* cls, const char* format, va_list args) {
  char buffer[512];
  std::vsnprintf(buffer, sizeof buffer, format, args);
  std::string line(buffer);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  static_cast<Engine*>(cls)->log->debug("http engine: {}", line);
}

void Server::Engine::on_connection(void* cls, MHD_Connection* connection, void** socket_context,
                                   MHD_ConnectionNotificationCode code) {
  auto& engine = *static_cast<Engine*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    if (engine.seams.setting_up) engine.seams.setting_up();
    auto* conn = new Connection;
    *socket_context = conn;
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    conn->fd = info != nullptr ? info->connect_fd : -1;
    conn->local_address = internal::local_address_text(conn->fd, conn->local_port);
    const MHD_ConnectionInfo* client =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    conn->end = internal::endpoint_of(client != nullptr ? client->client_addr : nullptr);
    conn->place = engine.admission.claim(conn->end);
    // The engine counts a connection's idle time from when it was handed over, and judges it
    // before it first reads: a polling thread that lags behind on a loaded box would close a
    // client whose request waits in the socket. From now, as set again from none.
    if (engine.settings.idle_timeout.count() != 0) {
      set_engine_idle_timeout(connection, std::chrono::seconds{0});
      set_engine_idle_timeout(connection, engine.settings.idle_timeout);
    }
    const std::lock_guard lock(engine.connections_mutex);
    engine.connections.insert(conn);
    return;
  }
  // Removed before the engine closes the descriptor, so the watchdog never touches a
  // number that another connection may take next.
  auto* conn = static_cast<Connection*>(*socket_context);
  if (conn == nullptr) return;
  // A connection displaced for a new one has given its place back already.
  bool counted = false;
  {
    const std::lock_guard lock(engine.connections_mutex);
    counted = engine.connections.erase(conn) != 0;
  }
  if (counted) engine.admission.release(conn->end.peer, conn->place);
  delete conn;
  *socket_context = nullptr;
}

void* Server::Engine::on_request_line(void* cls, const char* uri, MHD_Connection* connection) {
  (void)cls;
  auto* x = new Exchange;
  x->connection = connection;
  x->raw_target = uri != nullptr ? uri : "";
  x->raw_target_at = reinterpret_cast<std::uintptr_t>(uri);
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info != nullptr) {
    x->request.peer_address = internal::address_text(info->client_addr, x->request.peer_port);
  }
  return x;
}

MHD_Result Server::Engine::on_access(void* cls, MHD_Connection* connection, const char*,
                                     const char* method, const char* version,
                                     const char* upload_data, size_t* upload_size, void** con_cls) {
  auto& engine = *static_cast<Engine*>(cls);
  auto* x = static_cast<Exchange*>(*con_cls);
  if (x == nullptr) {
    x = static_cast<Exchange*>(on_request_line(cls, "", connection));
    *con_cls = x;
  }
  if (!x->started) {
    return engine.begin(*x, method, version);
  }
  if (*upload_size != 0) return engine.receive(*x, upload_data, upload_size);
  if (x->suspended) {
    x->suspended = false;
    --engine.suspended;
  }
  if (x->response) return engine.queue(*x);
  if (!x->dispatched) return engine.finish_body(*x);
  return MHD_YES;
}

void Server::Engine::on_completed(void* cls, MHD_Connection* connection, void** con_cls,
                                  MHD_RequestTerminationCode code) {
  auto& engine = *static_cast<Engine*>(cls);
  auto* x = static_cast<Exchange*>(*con_cls);
  *con_cls = nullptr;
  engine.await_next_head(connection, code);
  if (x == nullptr) return;
  engine.log_access(*x);
  if (x->started) --engine.in_flight;
  if (x->suspended) --engine.suspended;
  if (x->stream && x->stream->suspended.exchange(false)) --engine.suspended;
  delete x;
}

enum MHD_Result Server::Engine::on_post_field(void* cls, MHD_ValueKind, const char* key,
                                              const char* filename, const char* content_type,
                                              const char*, const char* data, uint64_t offset,
                                              size_t size) {
  auto& x = *static_cast<Exchange*>(cls);
  // What an upload keeps beside its files is small: its text is counted as it arrives.
  if (x.sink) {
    if (offset == 0) x.text_bytes += std::strlen(key);
    x.text_bytes += filename != nullptr ? (offset == 0 ? std::strlen(filename) : 0) : size;
    if (x.text_bytes > UPLOAD_TEXT_MAX_BYTES) {
      x.sink_refused = true;
      return MHD_NO;
    }
  }
  if (filename != nullptr) {
    if (offset == 0) x.request.files.insert_or_assign(key, filename);
    if (!x.sink) return MHD_YES;
    if (offset == 0 &&
        !x.sink->begin_file(key, filename, content_type != nullptr ? content_type : "")) {
      x.sink_refused = true;
      return MHD_NO;
    }
    if (size > 0 && !x.sink->write(std::string_view(data, size))) {
      x.sink_refused = true;
      return MHD_NO;
    }
    return MHD_YES;
  }
  std::string& value = x.request.form[key];
  if (offset == 0) value.clear();
  value.append(data, size);
  return MHD_YES;
}

MHD_Result Server::Engine::collect_header(void* cls, MHD_ValueKind, const char* key,
                                          const char* value) {
  auto& headers = *static_cast<Headers*>(cls);
  const std::string_view text = value != nullptr ? value : "";
  const auto [it, inserted] = headers.try_emplace(key, text);
  if (!inserted) {
    it->second += text::lower(key) == "cookie" ? "; " : ", ";
    it->second += text;
  }
  return MHD_YES;
}

}  // namespace taluvex::web
