// The admin's rows and handlers in-process, with the program's gate and sessions, for what only
// a seam shows: a handler held at a point of its own while the test acts. Each request is
// answered on the calling thread; several threads may ask at once, as the server's workers do.
#pragma once

#include <filesystem>
#include <string>

#include "admin/frame/audit.hpp"
#include "admin/frame/handlers.hpp"
#include "admin/frame/sessions.hpp"
#include "admin/frame/wiring.hpp"
#include "common/web/app.hpp"
#include "common/web/gate.hpp"
#include "common/web/request.hpp"
#include "program.hpp"

namespace taluvex::admin::testing {

class InProcessAdmin {
 public:
  InProcessAdmin() {
    audit::init_audit_log();
    add_routes(app_, gate_, program_, all_handlers());
  }
  InProcessAdmin(const InProcessAdmin&) = delete;
  InProcessAdmin& operator=(const InProcessAdmin&) = delete;

  // The cookie of a signed-in session.
  std::string session() { return std::string(SESSION_COOKIE) + "=" + sessions_.create(); }

  web::Response get(const std::string& path, const std::string& cookie,
                    const std::string& from = CLIENT) {
    return ask("GET", path, "", cookie, from);
  }
  // A same-site form post.
  web::Response post(const std::string& path, const std::string& form, const std::string& cookie,
                     const std::string& from = CLIENT) {
    return ask("POST", path, form, cookie, from);
  }

 private:
  web::Response ask(const std::string& method, const std::string& path, const std::string& form,
                    const std::string& cookie, const std::string& from) {
    web::Request request;
    request.method = method;
    request.path = path;
    request.form = web::parse_query(form);
    request.headers.emplace("Host", "10.0.10.1:8080");
    if (method == "POST") request.headers.emplace("Origin", "http://10.0.10.1:8080");
    request.headers.emplace("Cookie", cookie);
    request.peer_address = from;
    return app_.handle(request);
  }

  SessionStore sessions_;
  Program program_ =
      make_program(paths_beside(std::filesystem::path(ADMIN_BIN).parent_path()), {}, sessions_);
  web::Gate gate_;
  web::App app_{web_settings(sessions_)};
};

}  // namespace taluvex::admin::testing
