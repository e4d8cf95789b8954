#include "portal/pages.hpp"

#include <kainjow/mustache.hpp>

#include <stdexcept>

#include "common/base/files.hpp"
#include "common/config/branding.hpp"
#include "common/config/settings_store.hpp"
#include "common/lan/remote_vendos.hpp"
#include "portal/lookups.hpp"
#include "portal/rates.hpp"
#include "portal/reconnect.hpp"
#include "portal/resumable.hpp"

namespace taluvex::portal::pages {

namespace {

namespace mustache = kainjow::mustache;

// The layout's pieces, included by every page as {{> layout_head}} and {{> layout_foot}}.
constexpr const char* LAYOUT_PARTIALS[] = {"layout_head", "layout_foot"};

std::string read_template(const std::filesystem::path& dir, const std::string& name) {
  return files::read_all(dir / name);
}

// Reads the page and the partials it uses; throws on a missing file or a template error.
std::string render(const std::filesystem::path& dir, const std::string& page,
                   mustache::data context) {
  for (const char* partial : LAYOUT_PARTIALS) {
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

mustache::data text_or_false(const std::optional<std::string>& value) {
  return value ? mustache::data(*value) : mustache::data(false);
}

// Every page shows the operator's look.
void set_look(mustache::data& context) {
  for (const char* key :
       {"theme_color", "bg_color", "card_color", "text_color", "card_border_color"}) {
    context.set(key, settings_store::text(std::string("portal_") + key));
  }
}

mustache::data rate_list(const std::vector<DisplayRate>& rates) {
  mustache::data list{mustache::data::type::list};
  for (const DisplayRate& rate : rates) {
    mustache::data item;
    item.set("coins", std::to_string(rate.coins));
    item.set("minutes", std::to_string(rate.minutes));
    item.set("validity_minutes", std::to_string(rate.validity_minutes));
    item.set("name", rate.name);
    list.push_back(item);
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
  context.set("rates", rate_list(sub_vlan ? std::vector<DisplayRate>{} : load_active_rates()));
  context.set("banner_url", text_or_false(branding::has_active_banner()
                                              ? std::optional<std::string>("/branding/banner")
                                              : std::nullopt));
  context.set("welcome_message", settings_store::text("portal_welcome_message"));
  set_look(context);
  context.set("insert_coin_label", settings_store::text("portal_insert_coin_label"));
  context.set("coin_countdown_secs",
              std::to_string(settings_store::integer("portal_coin_countdown_secs")));
  return context;
}

}  // namespace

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
    if (mac && (try_auto_reconnect_by_mac(*mac, client.ip()) ||
                try_auto_reconnect_grant_by_mac(*mac, client.ip()))) {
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
