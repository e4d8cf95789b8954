#include "portal/captive.hpp"

#include "common/base/files.hpp"
#include "common/base/text.hpp"
#include "common/config/branding.hpp"
#include "portal/lookups.hpp"

namespace taluvex::portal::captive {

void add_banner_route(web::App& app) {
  app.get("/branding/banner", [](const httplib::Request&, httplib::Response& res) {
    const std::optional<std::filesystem::path> path = branding::active_banner_path();
    if (!path) {
      web::send(res, {404, {{"ok", false}, {"error", "no banner set"}}});
      return;
    }
    const bool png = text::lower(path->extension().string()) == ".png";
    res.set_content(files::read_all(*path), png ? "image/png" : "image/jpeg");
  });
}

void add_root_route(web::App& app) {
  app.get("/", [](const httplib::Request& req, httplib::Response& res) {
    Client client = web::client_of(req);
    web::redirect(res, has_active_voucher_for_client(client) ? "/status" : "/login");
  });
}

void add_health_route(web::App& app) {
  app.get("/health", [](const httplib::Request&, httplib::Response& res) {
    web::send(res, {200, {{"status", "ok"}}});
  });
}

void catch_all(const httplib::Request& req, httplib::Response& res) {
  logger()->info("captive portal probe: GET /{} \u2192 302 /login",
                 web::printable(std::string_view(req.path).substr(1)));
  web::redirect(res, "/login");
}

}  // namespace taluvex::portal::captive
