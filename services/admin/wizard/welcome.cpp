// The wizard's entry and its welcome step: the owner password is set once, checked, kept or
// changed, and the session of the rest of the wizard is opened.
//
// The first password must not be taken over: the derivation runs outside the gate, so the
// check that none is stored and the write are one conditional statement in one immediate
// transaction, and a database that cannot be read is never taken for a fresh box.
#include <SQLiteCpp/Transaction.h>

#include <cstdint>
#include <optional>
#include <string>

#include "admin/frame/admin.hpp"
#include "admin/frame/login_backoff.hpp"
#include "admin/frame/login_known_device.hpp"
#include "admin/frame/page.hpp"
#include "admin/frame/password.hpp"
#include "admin/frame/wizard_state.hpp"
#include "admin/wizard/wizard.hpp"
#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "common/base/text.hpp"

namespace taluvex::admin::wizard {

namespace {

constexpr std::size_t MIN_PASSWORD_CHARS = 8;

enum class Written { yes, refused, failed };

// Stores the first hash only where no non-empty one is: refused when one is there already.
Written store_first_hash(const std::string& hashed) {
  try {
    SQLite::Database conn = db::open_db(false);
    SQLite::Transaction txn = db::begin_immediate(conn);
    const int changed =
        db::statement(conn,
                      "INSERT INTO config(key, value, updated_at) "
                      "VALUES ('owner_password_hash', ?, ?) ON CONFLICT(key) DO UPDATE SET "
                      "value = excluded.value, updated_at = excluded.updated_at "
                      "WHERE config.value IS NULL OR config.value = ''",
                      hashed, clock::now_unix())
            .exec();
    txn.commit();
    return changed == 0 ? Written::refused : Written::yes;
  } catch (const std::exception& e) {
    logger()->error("wizard_welcome_setup: db write failed: {}", e.what());
    return Written::failed;
  }
}

// Replaces the hash only while it is still the one the current password was checked against:
// refused when another change came first.
Written replace_hash(const std::string& checked, const std::string& hashed) {
  try {
    const int changed = db::exec(
        "UPDATE config SET value = ?, updated_at = ? WHERE key = 'owner_password_hash' "
        "AND value = ?",
        hashed, clock::now_unix(), checked);
    return changed == 0 ? Written::refused : Written::yes;
  } catch (const std::exception& e) {
    logger()->error("wizard_welcome_change: db write failed: {}", e.what());
    return Written::failed;
  }
}

// The stored hash, itself none when no password is set; none when the database cannot be
// read, with an ERROR line that begins with what.
std::optional<std::optional<std::string>> read_stored_hash(std::string_view what) {
  try {
    SQLite::Database conn = db::open_db(true);
    return password::get_owner_password_hash(conn);
  } catch (const std::exception& e) {
    logger()->error("{}: {}", what, e.what());
    return std::nullopt;
  }
}

web::Response signed_in_at_hostname(const std::string& sid, const std::string& stored_hash) {
  web::Response response = web::see_other("/wizard/hostname");
  web::set_cookie(response, SESSION_COOKIE, sid, session_cookie());
  known_device::mark(response, stored_hash);
  return response;
}

// A hash of the password, derived without the gate; none when the derivation fails.
std::optional<std::string> derive(Call& call, const std::string& plain) {
  const web::GateRelease open(call.gate);
  try {
    return password::hash_password(plain);
  } catch (const std::exception& e) {
    logger()->error("wizard: password hash failed: {}", e.what());
    return std::nullopt;
  }
}

bool verifies(Call& call, const std::string& plain, const std::string& hashed) {
  const web::GateRelease open(call.gate);
  return password::verify_password(plain, hashed);
}

// too_short or mismatch for the new password, none when it may be stored.
std::optional<web::Response> new_password_refused(const Call& call) {
  const std::string& plain = call.fields.text("password");
  if (text::code_point_count(plain) < MIN_PASSWORD_CHARS) return refuse("welcome", "too_short");
  if (plain != call.fields.text("password_confirm")) return refuse("welcome", "mismatch");
  return std::nullopt;
}

web::Response wizard_root(Call& call) {
  if (wizard_completed()) return web::redirect(signed_in(call) ? "/dashboard" : "/login");
  return web::redirect("/wizard/welcome");
}

web::Response wizard_welcome(Call& call) {
  if (wizard_completed()) return web::redirect(signed_in(call) ? "/dashboard" : "/login");
  const password::State state = password::password_state();
  nlohmann::json own{{"password_unset", state == password::State::not_set},
                     {"authenticated", signed_in(call)},
                     {"password_unknown", state == password::State::unknown}};
  // A database that cannot be read shows its error and no form: never the setup form.
  if (state == password::State::unknown) {
    own["error"] = "db_unreadable";
    own["password_unset"] = false;
  }
  return page(call, "welcome", std::move(own));
}

web::Response wizard_welcome_setup(Call& call) {
  switch (password::password_state()) {
    case password::State::set:
      return refuse("welcome", "already_set");
    case password::State::unknown:
      return refuse("welcome", "db_unreadable");
    case password::State::not_set:
      break;
  }
  if (auto refused = new_password_refused(call)) return *refused;
  const std::optional<std::string> hashed = derive(call, call.fields.text("password"));
  if (!hashed) return refuse("welcome", "server");
  switch (store_first_hash(*hashed)) {
    case Written::refused:
      return refuse("welcome", "already_set");
    case Written::failed:
      return refuse("welcome", "server");
    case Written::yes:
      break;
  }
  web::Response response = signed_in_at_hostname(call.program.sessions.create(), *hashed);
  audit_log(call, "wizard.password_set", "wizard");
  logger()->info("wizard step 1: initial admin password set from {}", client_of(call.request));
  return response;
}

web::Response wizard_welcome_login(Call& call) {
  PasswordAttempt attempt(call.request);
  if (attempt.refused()) return refuse("welcome", "throttled");
  const std::uint64_t generation = call.program.sessions.generation();
  const std::optional<std::optional<std::string>> stored =
      read_stored_hash("wizard_welcome_login: db error");
  if (!stored) return refuse("welcome", "server");
  const std::optional<std::string>& hashed = *stored;
  if (!hashed) return refuse("welcome", "unset");
  // Back under the gate after the derivation: a password changed meanwhile opens no session
  // of the old one.
  const std::optional<std::string> sid =
      verifies(call, call.fields.text("password"), *hashed)
          ? call.program.sessions.create_in(generation)
          : std::nullopt;
  if (!sid) {
    attempt.rejected();
    audit_log(call, "wizard.login_failed", "wizard");
    return refuse("welcome", "invalid");
  }
  attempt.accepted();
  web::Response response = signed_in_at_hostname(*sid, *hashed);
  audit_log(call, "wizard.login", "wizard");
  return response;
}

// Whoever held the old password keeps no session: every other one ends.
web::Response wizard_welcome_change(Call& call) {
  if (auto gate = post_gate(call)) return *gate;
  PasswordAttempt attempt(call.request);
  if (attempt.refused()) return refuse("welcome", "throttled");
  const std::optional<std::optional<std::string>> stored =
      read_stored_hash("wizard_welcome_change: db read failed");
  if (!stored) return refuse("welcome", "server");
  const std::optional<std::string>& hashed = *stored;
  if (!hashed || !verifies(call, call.fields.text("current_password"), *hashed)) {
    attempt.rejected();
    return refuse("welcome", "current_invalid");
  }
  attempt.accepted();
  if (auto refused = new_password_refused(call)) return *refused;
  const std::optional<std::string> fresh = derive(call, call.fields.text("password"));
  if (!fresh) return refuse("welcome", "server");
  switch (replace_hash(*hashed, *fresh)) {
    case Written::refused:
      return refuse("welcome", "current_invalid");
    case Written::failed:
      return refuse("welcome", "server");
    case Written::yes:
      break;
  }
  // Under the gate, with the write: no sign-in checks its generation in between.
  call.program.sessions.new_generation(call.request.cookie(SESSION_COOKIE).value_or(""));
  // Every browser marked under the old password goes back to waiting like a new one.
  known_device::owner_password(*fresh);
  audit_log(call, "wizard.password_changed", "wizard");
  return web::see_other("/wizard/hostname");
}

web::Response wizard_welcome_keep(Call& call) {
  if (auto gate = post_gate(call)) return *gate;
  return web::see_other("/wizard/hostname");
}

}  // namespace

void add_welcome_handlers(Handlers& handlers) {
  handlers.emplace("wizard_root", wizard_root);
  handlers.emplace("wizard_welcome", wizard_welcome);
  handlers.emplace("wizard_welcome_setup", wizard_welcome_setup);
  handlers.emplace("wizard_welcome_login", wizard_welcome_login);
  handlers.emplace("wizard_welcome_change", wizard_welcome_change);
  handlers.emplace("wizard_welcome_keep", wizard_welcome_keep);
}

}  // namespace taluvex::admin::wizard
