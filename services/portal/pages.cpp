#include "portal/pages.hpp"

#include <fmt/format.h>

#include <array>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string_view>
#include <utility>

#include "common/access/rate_table.hpp"
#include "common/base/db.hpp"
#include "common/base/log.hpp"
#include "common/base/text.hpp"
#include "common/base/version.hpp"
#include "common/config/branding.hpp"
#include "common/config/settings_store.hpp"
#include "common/lan/remote_vendos.hpp"
#include "common/web/own_names.hpp"
#include "portal/activation.hpp"
#include "portal/http.hpp"
#include "portal/lookups.hpp"
#include "portal/holding.hpp"
#include "portal/reconnect.hpp"
#include "portal/resumable.hpp"

namespace taluvex::portal::pages {

namespace {

// Page lines waiting to be written; beyond, the oldest are dropped and counted.
constexpr std::size_t PAGE_LOG_QUEUE = 256;

// Every page shows the operator's look. Contexts are built key by key: a value moved into its
// place, where a braced list would copy every value once more.
void add_look(Json& context) {
  for (const char* key :
       {"theme_color", "bg_color", "card_color", "text_color", "card_border_color"}) {
    context[key] = settings_store::text(std::string("portal_") + key);
  }
}

Json banner_url() {
  return branding::has_active_banner() ? Json("/branding/banner") : Json(nullptr);
}

Json null_or(const std::optional<std::int64_t>& value) {
  return value ? Json(*value) : Json(nullptr);
}

std::optional<std::int64_t> opt_int(const std::optional<std::string>& value) {
  return value ? text::parse_int(*value) : std::nullopt;
}

// A time as a customer reads it, in the box's zone: "15 Jan 2027, 8:00 AM". None for a time
// before 1970 or beyond what time_t holds: on a box with a 32-bit time_t a later time would
// wrap into another date.
Json local_time_or_null(const std::optional<std::int64_t>& unix_seconds) {
  if (!unix_seconds || *unix_seconds < 0 || !std::in_range<time_t>(*unix_seconds)) return nullptr;
  const auto t = static_cast<time_t>(*unix_seconds);
  tm local{};
  if (localtime_r(&t, &local) == nullptr) return nullptr;
  std::array<char, 16> month{};
  std::array<char, 16> half{};
  strftime(month.data(), month.size(), "%b", &local);
  strftime(half.data(), half.size(), "%p", &local);
  const int hour = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
  return fmt::format("{} {} {}, {}:{:02d} {}", local.tm_mday, month.data(), local.tm_year + 1900,
                     hour, local.tm_min, half.data());
}

Json login_context(const Client& client, const std::optional<ResumableSession>& resume,
                   log::AsyncLogger& lines) {
  const std::optional<std::int64_t> sub_vlan =
      client.has_address() ? remote_vendos::vlan_for_ip(client.ip()) : std::nullopt;
  const bool sub_esp_ready = sub_vlan && remote_vendos::get_esp_ip(*sub_vlan).has_value();
  fmt::memory_buffer line;
  fmt::format_to(std::back_inserter(line), "login page requested from {}", client.ip());
  lines.info(client.ip(), std::string_view(line.data(), line.size()));

  Json context = Json::object();
  context["title"] = settings_store::text("portal_business_name");
  context["resume_code"] = resume ? Json(resume->code) : Json(nullptr);
  context["resume_minutes_remaining"] = resume ? Json(resume->minutes_remaining) : Json(nullptr);
  context["is_sub_vendo"] = sub_vlan.has_value();
  context["sub_esp_ready"] = sub_esp_ready;
  context["show_own_coin"] = settings_store::is_vendo();
  context["rates"] = sub_vlan ? Json::array() : rate_table::rows(rate_table::load_active_rates());
  context["banner_url"] = banner_url();
  context["welcome_message"] = settings_store::text("portal_welcome_message");
  add_look(context);
  context["insert_coin_label"] = settings_store::text("portal_insert_coin_label");
  context["coin_countdown_secs"] = settings_store::integer("portal_coin_countdown_secs");
  return context;
}

// MAC auto-reconnect, voucher first. A device whose connect or Pause runs meanwhile is not
// reconnected: it gets the page.
bool reconnected(const std::string& mac, const std::string& ip) {
  const DeviceLock device(mac);
  return device.held() &&
         (try_auto_reconnect_by_mac(mac, ip) || try_auto_reconnect_grant_by_mac(mac, ip));
}

web::Response login_page(const web::Renderer& pages, Client& client, log::AsyncLogger& lines) {
  const std::optional<ResumableSession> resume =
      client.has_address() && client.mac() ? resumable_session_for_client(client) : std::nullopt;
  return web::html(pages.render("login.html", login_context(client, resume, lines)));
}

}  // namespace

Json status_context(Client& client) {
  const bool on_sub = client_on_sub_vendo(client.ip());
  const std::optional<std::int64_t> sub_vlan =
      client.has_address() ? remote_vendos::vlan_for_ip(client.ip()) : std::nullopt;
  bool sub_esp_ready = false;
  if (on_sub && sub_vlan) {
    const std::optional<std::string> esp = remote_vendos::get_esp_ip(*sub_vlan);
    sub_esp_ready = esp && !esp->empty();
  }
  Json context{
      {"rates", on_sub ? Json::array() : rate_table::rows(rate_table::load_active_rates())},
      {"is_sub_vendo", on_sub},
      {"sub_esp_ready", sub_esp_ready},
      {"show_own_coin", settings_store::is_vendo()},
      {"title", settings_store::text("portal_business_name")},
      {"banner_url", banner_url()}};
  add_look(context);
  context["coin_countdown_secs"] = settings_store::integer("portal_coin_countdown_secs");
  return context;
}

Json logout_context(Client& client, const LogoutQuery& query) {
  std::optional<std::string> code;
  if (query.code) {
    std::string cleaned = text::cut(text::upper(text::strip(*query.code)), 16);
    if (!cleaned.empty()) code = std::move(cleaned);
  }
  Json used = null_or(opt_int(query.used));
  Json left = null_or(opt_int(query.left));
  Json total = null_or(opt_int(query.total));
  std::optional<std::int64_t> until = opt_int(query.until);
  if (!code) {
    if (const std::optional<ResumableSession> session = resumable_session_for_client(client)) {
      code = session->code;
      used = session->minutes_used;
      left = session->minutes_remaining;
      total = session->minutes_total;
      until = session->valid_until;
    }
  }
  Json context{{"title", settings_store::text("portal_business_name")},
               {"voucher_code", code ? Json(*code) : Json(nullptr)},
               {"minutes_used", std::move(used)},
               {"minutes_remaining", std::move(left)},
               {"minutes_total", std::move(total)},
               {"valid_until", local_time_or_null(until)}};
  add_look(context);
  context["sbc_version"] = version::SBC_VERSION;
  return context;
}

web::Renderer renderer(const std::filesystem::path& templates_dir) {
  return web::Renderer(templates_dir, {"layout_head", "layout_foot", "rate_table"});
}

// Each page reads in one read transaction (db::ReadTransaction): one snapshot, one check of
// the database file, one lock of SQLite's instead of one a statement. The status page takes
// two, around the move of the device's session, which writes.
void add_status_route(web::App& app, const web::Renderer& pages) {
  app.get("/status", [pages](web::Request& req) {
    Client client = http::client_of(req);
    {
      const db::ReadTransaction snapshot;
      if (!has_active_voucher_for_client(client)) {
        logger()->debug("unauthorized client {} on /status \u2192 redirecting to /login",
                        client.ip());
        return web::redirect("/login");
      }
    }
    // A device that comes back on another address lands here from any site's page: its
    // session moves here, or the page would say connected while nothing is forwarded. It
    // writes, so outside the page's read transaction.
    if (client.mac()) hold_session_at(*client.mac(), client.ip());
    logger()->info("status page requested from {}", client.ip());
    const db::ReadTransaction snapshot;
    return web::html(pages.render("status.html", status_context(client)));
  });
}

void add_logout_route(web::App& app, const web::Renderer& pages) {
  app.get("/logout", [pages](web::Request& req) {
    Client client = http::client_of(req);
    const auto param = [&req](const char* key) { return web::field(req.query, key); };
    const LogoutQuery query{param("code"), param("used"), param("left"), param("total"),
                            param("until")};
    const db::ReadTransaction snapshot;
    return web::html(pages.render("logout.html", logout_context(client, query)));
  });
}

// The reconnect writes, and reads what it writes from afresh under the device's lock: it runs
// outside the page's read transaction, and only for a device that has something to resume.
void add_login_route(web::App& app, const web::Renderer& pages) {
  // Every new customer opens this page: its line is queued for a thread of its own to write,
  // so that the workers do not queue for standard output behind one another.
  auto lines = std::make_shared<log::AsyncLogger>("taluvex-portal.pages", PAGE_LOG_QUEUE);
  app.get("/login", [pages, lines](web::Request& req) {
    Client client = http::client_of(req);
    // Asked under another site's name, the page and all it leads to would be that site's once
    // the device is through: it is asked again at the portal's own address instead.
    const auto page = [&] {
      if (!web::at_own_address(req)) return web::redirect_to_own_address(req, "/login");
      return login_page(pages, client, *lines);
    };
    bool connected = false;
    {
      const db::ReadTransaction snapshot;
      connected = has_active_voucher_for_client(client);
      if (!connected &&
          (!client.has_address() || !client.mac() || !may_auto_reconnect(*client.mac()))) {
        return page();
      }
    }
    if (connected) {
      // Also the way a connected device using another address gets online there.
      hold_session_at(*client.mac(), client.ip());
      logger()->debug("authorized client {} on /login \u2192 redirecting to /status",
                      client.ip());
      return web::redirect_to_own_address(req, "/status");
    }
    if (reconnected(*client.mac(), client.ip())) {
      return web::redirect_to_own_address(req, "/status");
    }
    const db::ReadTransaction snapshot;
    return page();
  });
}

}  // namespace taluvex::portal::pages
