/*
 * Builds the admin's answers for its handlers. A page's own values go through page_context, which
 * adds message texts, then the globals, then signed_in and nav, each only where the name is still
 * free; render then puts the result into a template. Form posts end in flash or error instead,
 * which differ only in the query name they hand to redirect_with. The session and the client
 * address are read from the request at each call, so the code here holds no changing state of its
 * own.
 */
#include "admin/frame/page.hpp"

#include <array>

#include "admin/frame/page_globals.hpp"
#include "common/base/version.hpp"

namespace taluvex::admin {

namespace {

struct NavEntry {
  const char* key;  // the pages' current_page
  const char* href;
  const char* label;
};

// The order here is the order of the menu. A key must equal the page's current_page letter for
// letter, and the styles are mixed: sales-sync has a hyphen, esp_vouchers an underscore. The size
// must follow the entries: an entry removed with 15 left in place would leave a last one of null
// pointers.
constexpr std::array<NavEntry, 15> NAVIGATION{{
    {"dashboard", "/dashboard", "Dashboard"},
    {"traffic", "/traffic", "Traffic"},
    {"vouchers", "/vouchers", "Vouchers"},
    {"rates", "/rates", "Rates"},
    {"sales", "/sales", "Sales"},
    {"collections", "/collections", "Collections"},
    {"sales-sync", "/sales-sync", "Sales sync"},
    {"esp_vouchers", "/esp-vouchers", "Sub-vendo vouchers"},
    {"network", "/network", "Network"},
    {"pppoe", "/pppoe", "PPPoE"},
    {"system", "/system", "System"},
    {"abuse", "/abuse", "Abuse"},
    {"customization", "/customization", "Customization"},
    {"audit", "/audit", "Audit log"},
    {"about", "/about", "About"},
}};

nlohmann::json navigation(const nlohmann::json& current) {
  nlohmann::json entries = nlohmann::json::array();
  for (const NavEntry& entry : NAVIGATION) {
    // The type is checked first because current is null for a page that names no current_page;
    // then no entry is marked. The whole key is compared, so "sales" marks Sales and not Sales
    // sync.
    entries.push_back({{"href", entry.href},
                       {"label", entry.label},
                       {"current", current.is_string() && current == entry.key}});
  }
  return entries;
}

web::Response redirect_with(std::string_view path, std::string_view name, std::string_view key,
                            const std::vector<QueryValue>& more) {
  // The path must carry no query of its own, since "?" is always added: "/rates", "flash", "saved"
  // and the pair n, 3 give /rates?flash=saved&n=3. The name goes in unencoded, which holds while
  // the callers pass only the literals flash and error.
  std::string location = std::string(path) + "?" + std::string(name) + "=" + web::form_encode(key);
  for (const auto& [extra, value] : more) {
    location += "&" + web::form_encode(extra) + "=" + web::form_encode(value);
  }
  return web::see_other(location);
}

}  // namespace

bool is_authenticated(SessionStore& sessions, const web::Request& request) {
  const std::optional<std::string> sid = request.cookie(SESSION_COOKIE);
  // Without a cookie the store is not asked at all.
  return sid && sessions.validate(std::string_view(*sid));
}

bool signed_in(const Call& call) {
  return is_authenticated(call.program.sessions, call.request);
}

web::CookieOptions session_cookie() {
  return {.path = "/",
          .max_age = std::chrono::seconds{SESSION_TTL_S},
          .http_only = true,
          .same_site = "Strict"};
}

std::string client_of(const web::Request& request) {
  return request.peer_address.empty() ? "?" : request.peer_address;
}

std::optional<std::string> audit_address(const web::Request& request) {
  if (request.peer_address.empty()) return std::nullopt;
  return request.peer_address;
}

nlohmann::json page_context(const Call& call, nlohmann::json own) {
  const bool with_session = signed_in(call);
  // The globals get the real session check, even when the page brings its own signed_in, which
  // changes only the value shown. From here on the page's values must be read from context, since
  // own has been moved away.
  nlohmann::json context = with_globals(std::move(own), call.program.load, with_session);
  if (!context.contains("signed_in")) context["signed_in"] = with_session;
  if (!context.contains("nav")) context["nav"] = navigation(context.value("current_page", nlohmann::json()));
  return context;
}

nlohmann::json page_context(const Call& call, messages::Page page, nlohmann::json own) {
  nlohmann::json messages = messages::page_messages(page, call.request.query);
  for (auto& [name, value] : messages.items()) {
    // Messages go in before the globals, so a message wins over a global of the same name but
    // yields to the page's own value.
    if (!own.contains(name)) own[name] = std::move(value);
  }
  return page_context(call, std::move(own));
}

web::Response render(const Call& call, const std::string& page, const nlohmann::json& context) {
  return web::html(call.program.pages.render(page, nlohmann::ordered_json(context)));
}

web::Response render_portal(const Call& call, const std::string& page, nlohmann::json context) {
  if (!context.contains("sbc_version")) context["sbc_version"] = version::SBC_VERSION;
  return web::html(call.program.portal_pages.render(page, nlohmann::ordered_json(context)));
}

web::Response flash(std::string_view path, std::string_view key,
                    const std::vector<QueryValue>& more) {
  return redirect_with(path, "flash", key, more);
}

web::Response error(std::string_view path, std::string_view key,
                    const std::vector<QueryValue>& more) {
  return redirect_with(path, "error", key, more);
}

void audit_log(const Call& call, std::string_view action,
               const std::optional<std::string>& target_kind, const audit::TargetId& target_id,
               const audit::Details& details) {
  audit::audit_log(audit_address(call.request), action, target_kind, target_id, details);
}

}  // namespace taluvex::admin
