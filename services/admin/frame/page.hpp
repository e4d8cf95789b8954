// What the handlers answer with: pages rendered with the values every page shares, the 303
// answers of form posts, the session check and the audit row of an action.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "admin/frame/audit.hpp"
#include "admin/frame/handlers.hpp"
#include "admin/frame/messages.hpp"
#include "common/base/json.hpp"

namespace taluvex::admin {

// Whether the request carries the cookie of a live session.
bool is_authenticated(SessionStore& sessions, const web::Request& request);
bool signed_in(const Call& call);

// The session cookie's attributes, as every sign-in sets it: Path /, Max-Age SESSION_TTL_S,
// HttpOnly, SameSite=Strict.
web::CookieOptions session_cookie();

// The client's address for log lines, "?" when the server reports none.
std::string client_of(const web::Request& request);
// The client's address for an audit row; none when the server reports none.
std::optional<std::string> audit_address(const web::Request& request);

// A page's template values: its own (title, current_page, ...), then the five globals,
// signed_in, and nav, the navigation with the entry of current_page marked. A value of the
// page's own wins over one of the same name.
nlohmann::json page_context(const Call& call, nlohmann::json own);
// The same with the page's flash and error texts for the request's query (messages.hpp).
nlohmann::json page_context(const Call& call, messages::Page page, nlohmann::json own);

// The admin's template rendered with the context (built by page_context).
web::Response render(const Call& call, const std::string& page, const nlohmann::json& context);

// A page of the captive portal's templates (the customization preview), with their one
// global, sbc_version.
web::Response render_portal(const Call& call, const std::string& page, nlohmann::json context);

// One more key of a redirect's query, beside flash or error.
using QueryValue = std::pair<std::string, std::string>;
// The answers of a form post: 303 to the page's path with ?flash=key (a success) or ?error=key
// (a failure), and the further keys in order; every value percent-encoded.
web::Response flash(std::string_view path, std::string_view key,
                    const std::vector<QueryValue>& more = {});
web::Response error(std::string_view path, std::string_view key,
                    const std::vector<QueryValue>& more = {});

// The audit row of an action, with the request's client address. Never throws.
void audit_log(const Call& call, std::string_view action,
               const std::optional<std::string>& target_kind = std::nullopt,
               const audit::TargetId& target_id = {}, const audit::Details& details = {});

}  // namespace taluvex::admin
