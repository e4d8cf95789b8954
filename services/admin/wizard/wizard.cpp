/*
 * Draws every step of the wizard through one template and holds the redirects and gates the steps
 * share. A handler passes its gate first, then calls page() with its own keys. A failed post goes
 * back through refuse(), whose key and detail return in the query of the next page request, where
 * page() reads them. That round trip keeps no state on the server.
 */
#include "admin/wizard/wizard.hpp"

#include <string>

#include "admin/frame/page.hpp"
#include "admin/frame/wizard_state.hpp"
#include "admin/frame/about.hpp"

namespace taluvex::admin::wizard {

namespace {

// The keys the wizard's own redirects put into error; the template holds their texts.
constexpr std::string_view KNOWN_ERRORS[] = {
    "already_set",   "too_short",       "mismatch",        "server",           "unset",
    "invalid",       "current_invalid", "throttled",       "invalid_hostname", "apply_failed",
    "invalid_mode",  "invalid_address", "invalid_gateway", "invalid_dns",      "static_missing",
    "pppoe_missing", "wan_apply_failed", "wan_port_held", "wan_overlap",   "role_unsupported",
    "db_unreadable"};

// Null marks an absent key, which lets the is_string() tests in page() pass over it.
nlohmann::json query_value(const Call& call, std::string_view key) {
  const std::optional<std::string> value = web::field(call.request.query, key);
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

std::string device_id_text() {
  const about::DeviceId device = about::device_identifier();
  return device.id ? *device.id : "(cannot be made: " + device.error + ")";
}

web::Response page(const Call& call, std::string_view step, nlohmann::json own) {
  nlohmann::json context{
      {"title", "Setup \u2014 Taluvex"},
      {"step", step},
      {"error", query_value(call, "error")},
      {"flash", query_value(call, "flash")},
      {"detail", query_value(call, "detail")},
      {"tlx_id", device_id_text()},
  };
  // The step's keys win over the query's: the welcome step sets error to "db_unreadable" this way.
  // The merge must therefore come before step_is, flash_is and error_is, which are derived from
  // the merged values.
  for (auto& [key, value] : own.items()) context[key] = std::move(value);
  context["step_is"] = {{context["step"].get<std::string>(), true}};
  context["flash_is"] = nlohmann::json::object();
  if (context["flash"].is_string()) context["flash_is"][context["flash"].get<std::string>()] = true;
  context["error_is"] = nlohmann::json::object();
  context["error_known"] = false;
  if (context["error"].is_string()) {
    const std::string key = context["error"].get<std::string>();
    context["error_is"][key] = true;
    // The query can carry any text as error, so error_known tells the template whether the key is
    // in the list. A new key given to refuse() must be added there, or it stays false.
    for (const std::string_view known : KNOWN_ERRORS) {
      if (key == known) context["error_known"] = true;
    }
  }
  // The wizard walks its own way: no page navigation, no logout form.
  context["signed_in"] = false;
  return admin::render(call, "wizard.html", page_context(call, std::move(context)));
}

std::optional<web::Response> page_gate(const Call& call) {
  if (wizard_completed()) return web::redirect("/dashboard");
  if (!signed_in(call)) return web::redirect("/wizard/welcome");
  return std::nullopt;
}

std::optional<web::Response> post_gate(const Call& call) {
  // 303 makes the browser fetch the welcome page with GET and not repeat the post there.
  if (!signed_in(call)) return web::see_other("/wizard/welcome");
  return std::nullopt;
}

web::Response refuse(std::string_view step, std::string_view key, const std::string& detail) {
  if (detail.empty()) return error("/wizard/" + std::string(step), key);
  return error("/wizard/" + std::string(step), key, {{"detail", detail}});
}

}  // namespace taluvex::admin::wizard

namespace taluvex::admin {

void add_wizard_handlers(Handlers& handlers) {
  wizard::add_welcome_handlers(handlers);
  wizard::add_hostname_handlers(handlers);
  wizard::add_wan_handlers(handlers);
  wizard::add_finish_handlers(handlers);
}

}  // namespace taluvex::admin
