#include "portal/captive.hpp"

#include <iterator>
#include <memory>
#include <string_view>

#include "common/base/files.hpp"
#include "common/base/fmt.hpp"
#include "common/base/log.hpp"
#include "common/base/text.hpp"
#include "common/config/branding.hpp"
#include "common/firewall/ruleset_state.hpp"
#include "common/web/own_names.hpp"
#include "portal/holding.hpp"
#include "portal/http.hpp"
#include "portal/lookups.hpp"
#include "portal/portal.hpp"

namespace taluvex::portal::captive {

namespace {

// Probe lines waiting to be written; beyond, the oldest are dropped and counted.
constexpr std::size_t PROBE_LOG_QUEUE = 256;

}  // namespace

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
    if (!has_active_voucher_for_client(client)) return web::redirect_to_own_address(req, "/login");
    // A connected device on another address opens any site's page and lands here first: its
    // session moves here, so that the status page it is sent on to tells the truth.
    if (client.mac()) hold_session_at(*client.mac(), client.ip());
    return web::redirect_to_own_address(req, "/status");
  });
}

// A portal whose firewall table is missing authorizes nobody and holds nobody back: it does
// not call itself healthy then. A kernel that cannot be asked is not taken for a missing table.
void add_health_route(web::App& app) {
  app.get("/health", [](web::Request&) {
    if (ruleset_state::table_loaded() == false) {
      return web::json({503, {{"status", "firewall_missing"}}});
    }
    return web::json({200, {{"status", "ok"}}});
  }, {.never_blocks = true});
}

void add_catch_all(web::App& app) {
  // A device asks for its probe URLs in bursts and is answered on the server's polling
  // thread: the probe's line is queued for a thread of its own to write, so that a slow
  // standard output never holds that thread up.
  auto lines = std::make_shared<log::AsyncLogger>("taluvex-portal.probe", PROBE_LOG_QUEUE);
  app.get("/{probe_path:path}", [lines](web::Request& req) {
    fmt::memory_buffer line;
    fmt::format_to(std::back_inserter(line), "captive portal probe: GET /{} \u2192 302 /login",
                   web::printable(req.params.at("probe_path")));
    lines->info(req.peer_address, std::string_view(line.data(), line.size()));
    return web::redirect_to_own_address(req, "/login");
  }, {.never_blocks = true});
}

}  // namespace taluvex::portal::captive
