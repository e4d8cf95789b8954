#include "portal/captive.hpp"

#include "common/base/files.hpp"
#include "common/base/text.hpp"
#include "common/config/branding.hpp"
#include "portal/http.hpp"
#include "portal/lookups.hpp"
#include "portal/portal.hpp"

namespace taluvex::portal::captive {

void add_banner_route(web::App& app) {
  app.get("/branding/banner", [](web::Request&) {
    const std::optional<std::filesystem::path> path = branding::active_banner_path();
    if (!path) return web::json({404, {{"ok", false}, {"error", "no banner set"}}});
    web::Response res;
    res.body = files::read_all(*path);
    const bool png = text::lower(path->extension().string()) == ".png";
    res.set_header("Content-Type", png ? "image/png" : "image/jpeg");
    return res;
  });
}

void add_root_route(web::App& app) {
  app.get("/", [](web::Request& req) {
    Client client = http::client_of(req);
    return web::redirect(has_active_voucher_for_client(client) ? "/status" : "/login");
  });
}

void add_health_route(web::App& app) {
  app.get("/health", [](web::Request&) { return web::json({200, {{"status", "ok"}}}); });
}

void add_catch_all(web::App& app) {
  app.get("/{probe_path:path}", [](web::Request& req) {
    logger()->info("captive portal probe: GET /{} \u2192 302 /login",
                   web::printable(req.params.at("probe_path")));
    return web::redirect("/login");
  });
}

}  // namespace taluvex::portal::captive
