// The customer pages: mustache templates read from the templates directory when a page is
// rendered (a missing or broken template fails that page alone), with the layout partials
// they share. Values from outside reach a page only escaped, and its scripts only through
// data- attributes.
#pragma once

#include <optional>
#include <string>

#include "common/base/json.hpp"
#include "common/web/app.hpp"
#include "common/web/renderer.hpp"
#include "portal/identity.hpp"

namespace taluvex::portal::pages {

using Json = nlohmann::ordered_json;

// A page's context with its keys in order; null is a flag that is off (mustache has no
// "none"), numbers reach the page as text.
//
// GET /status: the rates (none on a sub-vendo, whose board prices), where the customer
// extends (a box without a coin slot offers its own slot to nobody), and the operator's look.
Json status_context(Client& client);

// GET /logout: the raw values of the query keys code, used, left, total and until (the end
// of the voucher's validity, unix seconds).
struct LogoutQuery {
  std::optional<std::string> code;
  std::optional<std::string> used;
  std::optional<std::string> left;
  std::optional<std::string> total;
  std::optional<std::string> until;
};
// The business name as the page's title, the query's code (trimmed, upper-cased, at most 16
// code points) and numbers; without a code, the device's resumable session, found by its MAC.
// valid_until: when the voucher's validity ends, in the box's local time (it runs on during a
// pause), or null.
Json logout_context(Client& client, const LogoutQuery& query);

// The pages' renderer: {{> layout_head}} and {{> layout_foot}} on every page, {{> rate_table}}
// where the rate list is shown.
web::Renderer renderer(const std::filesystem::path& templates_dir);

void add_login_route(web::App& app, const web::Renderer& pages);
void add_status_route(web::App& app, const web::Renderer& pages);
void add_logout_route(web::App& app, const web::Renderer& pages);

}  // namespace taluvex::portal::pages
