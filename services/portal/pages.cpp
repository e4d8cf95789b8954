#include "portal/pages.hpp"

#include <kainjow/mustache.hpp>

#include <stdexcept>

#include "common/base/files.hpp"
#include "common/base/text.hpp"
#include "common/base/version.hpp"
#include "common/config/branding.hpp"
#include "common/config/settings_store.hpp"
#include "common/lan/remote_vendos.hpp"
#include "portal/activation.hpp"
#include "portal/lookups.hpp"
#include "portal/rates.hpp"
#include "portal/reconnect.hpp"
#include "portal/resumable.hpp"

namespace taluvex::portal::pages {

namespace {

namespace mustache = kainjow::mustache;

// The pieces pages share: {{> layout_head}} and {{> layout_foot}} on every page,
// {{> rate_table}} where the rate list is shown. Each is the file "_<name>.html"; no context
// key may take a partial's name.
constexpr const char* PARTIALS[] = {"layout_head", "layout_foot", "rate_table"};

std::string read_template(const std::filesystem::path& dir, const std::string& name) {
  return files::read_all(dir / name);
}

// Reads the page and the partials it uses; throws on a missing file or a template error.
std::string render(const std::filesystem::path& dir, const std::string& page,
                   mustache::data context) {
  for (const char* partial : PARTIALS) {
    context.set(partial, mustache::partial([dir, name = std::string(partial)] {
                  return read_template(dir, "_" + name + ".html");
                }));
  }
  mustache::mustache tmpl(read_template(dir, page));
  if (!tmpl.is_valid()) throw std::runtime_error(page + ": " + tmpl.error_message());
  std::string html = tmpl.render(context);
  if (!tmpl.is_valid()) throw std::runtime_error(page + ": " + tmpl.error_message());
  return html;
}

// Objects and lists kept, null as false, numbers as their text.
mustache::data from_json(const Json& value) {
  if (value.is_object()) {
    mustache::data object;
    for (const auto& [key, item] : value.items()) object.set(key, from_json(item));
    return object;
  }
  if (value.is_array()) {
    mustache::data list{mustache::data::type::list};
    for (const Json& item : value) list.push_back(from_json(item));
    return list;
  }
  if (value.is_null()) return mustache::data(false);
  if (value.is_boolean()) return mustache::data(value.get<bool>());
  if (value.is_string()) return mustache::data(value.get<std::string>());
  return mustache::data(value.dump());
}

// Every page shows the operator's look.
Json look() {
  Json out = Json::object();
  for (const char* key :
       {"theme_color", "bg_color", "card_color", "text_color", "card_border_color"}) {
    out[key] = settings_store::text(std::string("portal_") + key);
  }
  return out;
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

Json rate_list(const std::vector<DisplayRate>& rates) {
  Json list = Json::array();
  for (const DisplayRate& rate : rates) {
    list.push_back({{"coins", rate.coins},
                    {"minutes", rate.minutes},
                    {"validity_minutes", rate.validity_minutes},
                    {"name", rate.name}});
  }
  return list;
}

mustache::data login_context(const Client& client, const std::optional<ResumableSession>& resume) {
  const std::optional<std::int64_t> sub_vlan =
      client.has_address() ? remote_vendos::vlan_for_ip(client.ip()) : std::nullopt;
  const bool sub_esp_ready = sub_vlan && remote_vendos::get_esp_ip(*sub_vlan).has_value();
  logger()->info("login page requested from {}", client.ip());

  mustache::data context;
  context.set("title", settings_store::text("portal_business_name"));
  context.set("resume_code", resume ? mustache::data(resume->code) : mustache::data(false));
  context.set(
      "resume_minutes_remaining",
      resume ? mustache::data(std::to_string(resume->minutes_remaining)) : mustache::data(false));
  context.set("is_sub_vendo", sub_vlan.has_value());
  context.set("sub_esp_ready", sub_esp_ready);
  context.set("show_own_coin", settings_store::is_vendo());
  context.set("rates",
              from_json(rate_list(sub_vlan ? std::vector<DisplayRate>{} : load_active_rates())));
  context.set("banner_url", from_json(banner_url()));
  context.set("welcome_message", settings_store::text("portal_welcome_message"));
  const Json colours = look();
  for (const auto& [key, value] : colours.items()) context.set(key, from_json(value));
  context.set("insert_coin_label", settings_store::text("portal_insert_coin_label"));
  context.set("coin_countdown_secs",
              std::to_string(settings_store::integer("portal_coin_countdown_secs")));
  return context;
}

// MAC auto-reconnect, voucher first. A device whose connect or Pause runs meanwhile is not
// reconnected: it gets the page.
bool reconnected(const std::string& mac, const std::string& ip) {
  const DeviceLock device(mac);
  return device.held() &&
         (try_auto_reconnect_by_mac(mac, ip) || try_auto_reconnect_grant_by_mac(mac, ip));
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
  Json context{{"rates", on_sub ? Json::array() : rate_list(load_active_rates())},
               {"is_sub_vendo", on_sub},
               {"sub_esp_ready", sub_esp_ready},
               {"show_own_coin", settings_store::is_vendo()},
               {"title", settings_store::text("portal_business_name")},
               {"banner_url", banner_url()}};
  context.update(look());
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
  if (!code) {
    if (const std::optional<ResumableSession> session = resumable_session_for_client(client)) {
      code = session->code;
      used = session->minutes_used;
      left = session->minutes_remaining;
      total = session->minutes_total;
    }
  }
  Json context{{"title", settings_store::text("portal_business_name")},
               {"voucher_code", code ? Json(*code) : Json(nullptr)},
               {"minutes_used", std::move(used)},
               {"minutes_remaining", std::move(left)},
               {"minutes_total", std::move(total)}};
  context.update(look());
  context["sbc_version"] = version::SBC_VERSION;
  return context;
}

void add_status_route(web::App& app) {
  app.get("/status", [&app](const httplib::Request& req, httplib::Response& res) {
    Client client = web::client_of(req);
    if (!has_active_voucher_for_client(client)) {
      logger()->debug("unauthorized client {} on /status \u2192 redirecting to /login",
                      client.ip());
      web::redirect(res, "/login");
      return;
    }
    logger()->info("status page requested from {}", client.ip());
    res.set_content(
        render(app.paths().templates_dir, "status.html", from_json(status_context(client))),
        "text/html; charset=utf-8");
  });
}

void add_logout_route(web::App& app) {
  app.get("/logout", [&app](const httplib::Request& req, httplib::Response& res) {
    Client client = web::client_of(req);
    const auto param = [&req](const char* key) {
      return req.has_param(key) ? std::optional<std::string>(req.get_param_value(key))
                                : std::nullopt;
    };
    const LogoutQuery query{param("code"), param("used"), param("left"), param("total")};
    res.set_content(render(app.paths().templates_dir, "logout.html",
                           from_json(logout_context(client, query))),
                    "text/html; charset=utf-8");
  });
}

void add_login_route(web::App& app) {
  app.get("/login", [&app](const httplib::Request& req, httplib::Response& res) {
    Client client = web::client_of(req);
    if (has_active_voucher_for_client(client)) {
      logger()->debug("authorized client {} on /login \u2192 redirecting to /status", client.ip());
      web::redirect(res, "/status");
      return;
    }
    const std::optional<std::string> mac =
        client.has_address() ? client.mac() : std::optional<std::string>();
    if (mac && reconnected(*mac, client.ip())) {
      web::redirect(res, "/status");
      return;
    }
    const std::optional<ResumableSession> resume =
        mac ? resumable_session_for_client(client) : std::nullopt;
    res.set_content(render(app.paths().templates_dir, "login.html", login_context(client, resume)),
                    "text/html; charset=utf-8");
  });
}

}  // namespace taluvex::portal::pages
