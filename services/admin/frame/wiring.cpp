#include "admin/frame/wiring.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include "admin/frame/login_backoff.hpp"
#include "admin/frame/page.hpp"
#include "admin/frame/routes.hpp"
#include "admin/frame/upload.hpp"
#include "common/firewall/nft.hpp"
#include "common/web/answer.hpp"
#include "common/web/table.hpp"

namespace taluvex::admin {

namespace {

web::AccessRule access_rule(routes::Access access, SessionStore& sessions) {
  switch (access) {
    case routes::Access::page:
      return [&sessions](const web::Request& request) -> std::optional<web::Response> {
        if (is_authenticated(sessions, request)) return std::nullopt;
        return web::redirect("/login");
      };
    case routes::Access::json:
      return [&sessions](const web::Request& request) -> std::optional<web::Response> {
        if (is_authenticated(sessions, request)) return std::nullopt;
        return web::json(web::error_answer(403, "unauth"));
      };
    case routes::Access::open:
    case routes::Access::wizard:
      break;
  }
  return {};
}

web::RouteOptions options_for(const routes::Route& row) {
  web::RouteOptions options;
  const bool upload = std::any_of(row.fields.begin(), row.fields.end(), [](const auto& field) {
    return field.source == routes::Source::file;
  });
  if (upload) {
    options.body_max_bytes = UPLOAD_BODY_MAX_BYTES;
    options.upload = [keep = upload_keep_bytes(row.handler)](const web::Request&) {
      return std::make_shared<KeptUpload>(keep);
    };
  } else {
    options.body_max_bytes = FORM_BODY_MAX_BYTES;
    options.chunked_body = false;
  }
  if (on_login_share(row.handler)) options.share = LOGIN_SHARE;
  return options;
}

void add_row(web::App& app, web::Gate& gate, Program& program, const routes::Route& row,
             Handler handler) {
  const web::TableRoute route{row.method == routes::Method::get ? "GET" : "POST",
                              std::string(row.path),
                              row.fields,
                              access_rule(row.access, program.sessions),
                              row.gated,
                              options_for(row)};
  web::add_table_route(
      app, gate, route,
      [&program, handler = std::move(handler)](web::Request& request, const web::Bound& fields,
                                               web::GateHold& hold) {
        Call call{request, fields, hold, program};
        return handler(call);
      });
}

}  // namespace

web::Settings web_settings(SessionStore& sessions) {
  web::Settings settings;
  settings.logger_name = "taluvex-admin";
  settings.access_logger_name = "taluvex-admin.access";
  settings.body_max_bytes = FORM_BODY_MAX_BYTES;
  settings.workers = 8;
  settings.queue_max = 256;
  // A device that asks for pages faster than they are made, or reads them slowly from many
  // connections, keeps the queue full: the operator's pages go ahead of it and take its
  // places. An in-memory lookup, as the polling thread needs.
  settings.rank = [&sessions](const web::Request& request) {
    return is_authenticated(sessions, request) ? 0 : 1;
  };
  settings.connections_max = 256;
  settings.own_host_only = true;
  // Slow heads, bodies and readers from a few devices must not lock the operator out.
  settings.displace_waiting_heads = true;
  // Nor readers still inside the span they are judged over: the operator's request, its
  // session or its browser's mark, comes in at the door, and its device is known there.
  settings.trusted = [&sessions](const web::Request& request) {
    return is_authenticated(sessions, request) || known_browser(request);
  };
  settings.device_of = [](const std::string& address) { return nft::lookup_mac_of_peer(address); };
  // A page, its style sheet and script and a while of the dashboard's polls; a client that
  // queues hundreds of requests on one connection is sent away after these.
  settings.keep_alive_max_requests = 100;
  return settings;
}

void add_routes(web::App& app, web::Gate& gate, Program& program, const Handlers& handlers) {
  add_login_share(app);
  for (const routes::Route& row : routes::ROUTES()) {
    const auto found = handlers.find(row.handler);
    if (found == handlers.end()) {
      throw std::logic_error("admin route " + std::string(row.path) + " has no handler " +
                             std::string(row.handler));
    }
    add_row(app, gate, program, row, found->second);
  }
}

}  // namespace taluvex::admin
