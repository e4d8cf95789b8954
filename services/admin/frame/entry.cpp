// The entry routes: the root, the login page and its two posts, and logout. They answer
// without a session; the first-boot wizard owns everything before it is finished.
#include <cstdint>
#include <optional>
#include <string>

#include "admin/frame/admin.hpp"
#include "admin/frame/handlers.hpp"
#include "admin/frame/login_backoff.hpp"
#include "admin/frame/login_known_device.hpp"
#include "admin/frame/page.hpp"
#include "admin/frame/password.hpp"
#include "admin/frame/sessions.hpp"
#include "admin/frame/wizard_state.hpp"
#include "common/base/db.hpp"

namespace taluvex::admin {

namespace {

const char* login_error_text(const std::string& code) {
  if (code == "invalid") return "Wrong password.";
  if (code == "unset") return "No owner password is set yet: the setup wizard sets the first one.";
  if (code == "server") return "The box could not read its settings. Try again in a moment.";
  if (code == "throttled") {
    return "Too many wrong passwords from this device, or too many sign-ins at once. Try again "
           "later.";
  }
  return "Sign-in failed. Try again.";
}

web::Response root(Call& call) {
  if (!wizard_completed()) return web::redirect("/wizard");
  return web::redirect(signed_in(call) ? "/dashboard" : "/login");
}

web::Response login_page(Call& call) {
  if (!wizard_completed()) return web::redirect("/wizard");
  if (signed_in(call)) return web::redirect("/dashboard");
  const std::optional<std::string> error = web::field(call.request.query, "error");
  nlohmann::json context{{"title", "Taluvex Admin"},
                         {"error", error ? nlohmann::json(*error) : nlohmann::json(nullptr)},
                         {"error_text", error ? login_error_text(*error) : ""},
                         {"password_unset", !password::password_is_set()}};
  return render(call, "login.html", page_context(call, std::move(context)));
}

// The first owner password is set by the wizard alone: this only leads there.
web::Response login_setup(Call&) { return web::see_other("/wizard/welcome"); }

web::Response login_submit(Call& call) {
  PasswordAttempt attempt(call.request);
  if (attempt.refused()) return web::see_other("/login?error=throttled");
  const std::uint64_t generation = call.program.sessions.generation();
  std::optional<std::string> hashed;
  try {
    SQLite::Database conn = db::open_db(true);
    hashed = password::get_owner_password_hash(conn);
  } catch (const std::exception& e) {
    logger()->error("login: db error: {}", e.what());
    return web::see_other("/login?error=server");
  }
  if (!hashed) return web::see_other("/login?error=unset");
  bool verified = false;
  {
    const web::GateRelease open(call.gate);
    verified = password::verify_password(call.fields.text("password"), *hashed);
  }
  // Back under the gate: a password changed meanwhile opens no session of the old one.
  const std::optional<std::string> sid =
      verified ? call.program.sessions.create_in(generation) : std::nullopt;
  if (!sid) {
    logger()->warn("admin login failed from {}", client_of(call.request));
    attempt.rejected();
    audit_log(call, "auth.login", "auth", {}, {{"success", false}});
    return web::see_other("/login?error=invalid");
  }
  attempt.accepted();
  web::Response response = web::see_other("/dashboard");
  web::set_cookie(response, SESSION_COOKIE, *sid, session_cookie());
  known_device::mark(response, *hashed);
  logger()->info("admin login from {}", client_of(call.request));
  audit_log(call, "auth.login", "auth", {}, {{"success", true}});
  return response;
}

// Needs no session: it ends whatever the cookie names. Only a logout that ended a live session
// is audited, so that posts without one cannot fill the audit log and the shared storage.
web::Response logout(Call& call) {
  const std::optional<std::string> sid = call.request.cookie(SESSION_COOKIE);
  if (call.program.sessions.destroy(sid ? std::optional<std::string_view>(*sid) : std::nullopt)) {
    audit_log(call, "auth.logout", "auth");
  }
  web::Response response = web::see_other("/login");
  web::delete_cookie(response, SESSION_COOKIE, session_cookie());
  logger()->info("admin logout from {}", client_of(call.request));
  return response;
}

}  // namespace

void add_entry_handlers(Handlers& handlers) {
  handlers.emplace("root", root);
  handlers.emplace("login_page", login_page);
  handlers.emplace("login_setup", login_setup);
  handlers.emplace("login_submit", login_submit);
  handlers.emplace("logout", logout);
}

}  // namespace taluvex::admin
