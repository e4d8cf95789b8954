#include "portal/web.hpp"

#include <sys/socket.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>

#include "common/base/log.hpp"

namespace taluvex::portal::web {

namespace {

const std::shared_ptr<spdlog::logger>& access_logger() {
  static const std::shared_ptr<spdlog::logger> instance = log::get("taluvex-portal.access");
  return instance;
}

void method_not_allowed(httplib::Response& res) {
  res.status = 405;
  res.set_content("Method Not Allowed", "text/plain");
}

// Each method's routes go to a pool of their own in cpp-httplib: HEAD is served by the GET
// routes and a method without a route answers 404 there, so the method rules come first.
// Methods with a body read it before their route; the others are answered here.
httplib::Server::HandlerResponse check_method(bool has_static, const httplib::Request& req,
                                              httplib::Response& res) {
  static constexpr std::string_view with_routes[] = {"GET",   "POST",   "PUT",
                                                     "PATCH", "DELETE", "OPTIONS"};
  for (std::string_view method : with_routes) {
    if (req.method == method) return httplib::Server::HandlerResponse::Unhandled;
  }
  if (req.method == "HEAD" && has_static && req.path.starts_with("/static/")) {
    return httplib::Server::HandlerResponse::Unhandled;
  }
  method_not_allowed(res);
  return httplib::Server::HandlerResponse::Handled;
}

void log_access(const httplib::Request& req, const httplib::Response& res) {
  access_logger()->info("{}:{} - \"{} {} {}\" {}", req.remote_addr, req.remote_port, req.method,
                        printable(req.path), req.version, res.status);
}

void answer_failure(const httplib::Request& req, httplib::Response& res,
                    const std::exception_ptr& failure) {
  std::string reason = "unknown error";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    reason = e.what();
  } catch (...) {
  }
  logger()->error("{} {} failed: {}", req.method, printable(req.path), reason);
  res.status = 500;
  res.set_content("Internal Server Error", "text/plain");
}

}  // namespace

App::App(Paths paths) : paths_(std::move(paths)) {
  server_.new_task_queue = [] { return new httplib::ThreadPool(THREADS); };
  // Answers are written in several small pieces (headers, then body): with Nagle's algorithm
  // each later piece waits for the device's delayed acknowledgement of the first. Accepted
  // sockets take the option from the listening one.
  server_.set_tcp_nodelay(true);
  server_.set_socket_options([this](socket_t sock) {
    httplib::default_socket_options(sock);
    listen_fd_ = sock;
  });
  server_.set_keep_alive_max_count(KEEP_ALIVE_MAX_REQUESTS);
  server_.set_keep_alive_timeout(KEEP_ALIVE_IDLE.count());
  server_.set_read_timeout(IO_TIMEOUT);
  server_.set_write_timeout(IO_TIMEOUT);
  server_.set_payload_max_length(PAYLOAD_MAX_BYTES);
  server_.set_logger(log_access);
  server_.set_exception_handler(answer_failure);

  std::error_code ec;
  has_static_ = std::filesystem::is_directory(paths_.static_dir, ec);
  server_.set_pre_routing_handler(
      [has_static = has_static_](const httplib::Request& req, httplib::Response& res) {
        return check_method(has_static, req, res);
      });
  if (has_static_) {
    server_.set_mount_point("/static/", paths_.static_dir.string());
    // What the mount does not serve (a missing file, a path leaving the directory) ends
    // here instead of at the catch-all.
    server_.Get(R"(/static/[\s\S]*)",
                [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  }
}

bool App::bind(const std::string& host, int port) {
  if (!server_.bind_to_port(host, port)) return false;
  // Listening again on a listening socket only sets its backlog.
  if (::listen(listen_fd_, LISTEN_BACKLOG) != 0) {
    logger()->warn("listen backlog {} not set: {}", LISTEN_BACKLOG, std::strerror(errno));
  }
  return true;
}

void App::get(const std::string& path_pattern, Handler handler) {
  server_.Get(path_pattern, std::move(handler));
}

void App::post(const std::string& path_pattern, Handler handler) {
  server_.Post(path_pattern, std::move(handler));
}

void App::finish(Handler catch_all) {
  server_.Get(R"(/[\s\S]*)", std::move(catch_all));
  const auto refuse = [](const httplib::Request&, httplib::Response& res) {
    method_not_allowed(res);
  };
  const std::string any = R"([\s\S]*)";
  server_.Post(any, refuse);
  server_.Put(any, refuse);
  server_.Patch(any, refuse);
  server_.Delete(any, refuse);
  server_.Options(any, refuse);
}

Client client_of(const httplib::Request& req) {
  return Client(req.remote_addr.empty() ? "unknown" : req.remote_addr);
}

void redirect(httplib::Response& res, const char* location) {
  res.status = 302;
  res.set_header("Location", location);
}

void send(httplib::Response& res, const JsonAnswer& answer) {
  res.status = answer.status;
  res.set_content(answer.body.dump(), "application/json");
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace taluvex::portal::web
