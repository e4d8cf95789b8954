/*
 * Converts the typed caps and expiry date to the units the store keeps, calls the store and turns
 * each result into a redirect key. The converters throw, so add and edit run them in the same try
 * block as the store call, ahead of it, and one bad field leaves the store untouched. After a
 * successful write each route calls reload and then records the audit row; a refused or failed
 * write returns before both.
 */
#include "admin/pppoe/accounts.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <regex>
#include <stdexcept>
#include <string>

#include "admin/frame/admin.hpp"
#include "common/base/text.hpp"
#include "common/subscribers/subscriber_accounts.hpp"

namespace taluvex::admin::pppoe {

namespace {

namespace sa = subscriber_accounts;
using network::error;
using network::flash;

// The store's reason codes; any other AccountError text is a database message.
bool is_reason_code(const std::string& reason) {
  // A store code missing from this list would be logged as a failure and reach the operator as
  // "server" instead of its own key.
  static constexpr std::array<std::string_view, 7> CODES = {
      "username_invalid", "password_invalid", "rate_invalid", "status_invalid",
      "expiry_invalid",   "username_taken",   "not_found"};
  for (const std::string_view code : CODES) {
    if (reason == code) return true;
  }
  return false;
}

// The answer to an AccountError: its code, or "server" with the message logged (a database's
// message names columns, never the submitted values).
Outcome refusal(const sa::AccountError& e, const char* route) {
  if (is_reason_code(e.reason())) return error(e.reason());
  logger()->error("pppoe account {} failed: {}", route, e.reason());
  return error("server");
}

// Takes the exceptions that carry no reason code, such as the overflow_error of mbps_to_kbps.
// account_toggle sends every std::exception here, so an AccountError also ends as "server" there.
Outcome failure(const std::exception& e, const char* route) {
  logger()->error("pppoe account {} failed: {}", route, e.what());
  return error("server");
}

bool is_word(std::string_view s, std::string_view word) { return text::lower(s) == word; }

// Decimal digits with at most one point, an optional exponent; or inf, infinity, nan.
bool is_decimal_text(std::string_view s) {
  // These words pass as numbers so that mbps_to_kbps decides on them: its finite check throws
  // overflow_error for them, not "rate_invalid".
  if (is_word(s, "inf") || is_word(s, "infinity") || is_word(s, "nan")) return true;
  // Narrower than strtod, which would also read a hexadecimal "0x10" or skip leading blanks.
  static const std::regex DECIMAL(R"(([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?)");
  return std::regex_match(s.begin(), s.end(), DECIMAL);
}

// A blank date still yields a value, the default-constructed one, so an edit sends expires_at
// either way instead of leaving it out.
settings_store::RawValue expiry_value(const std::optional<std::int64_t>& expiry) {
  if (!expiry) return {};
  return *expiry;
}

}  // namespace

std::int64_t mbps_to_kbps(std::string_view raw) {
  std::string_view s = text::strip(raw);
  if (s.empty()) return 0;
  bool negative = false;
  // The pattern knows no sign, so one is taken off first; in "+-5" the second sign stays and the
  // text is refused.
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (!is_decimal_text(s)) throw sa::AccountError("rate_invalid");
  // strtod gives an overflow as infinity and an underflow as (nearly) zero, as wanted here.
  const std::string digits(s);
  // strtod follows the C locale's decimal point. Where that is a comma it would stop at the point
  // of "2.5", and the end check throws instead of storing 2.
  char* end = nullptr;
  double mbps = std::strtod(digits.c_str(), &end);
  if (end != digits.c_str() + digits.size()) throw sa::AccountError("rate_invalid");
  if (negative) mbps = -mbps;
  // "-inf" ends here as 0, while nan compares false and goes on to the finite check.
  if (mbps <= 0) return 0;
  // "2.5" gives 2500; "0.0004" gives 0.4 and so 0, the same value as no cap.
  const double kbps = std::nearbyint(mbps * 1000.0);
  if (!std::isfinite(kbps)) throw std::overflow_error("cap is not a finite number");
  // Beyond 64 bits: a whole number the store refuses.
  if (kbps >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(kbps);
}

std::optional<std::int64_t> expiry_from_date(std::string_view raw) {
  using namespace std::chrono;
  const std::string_view s = text::strip(raw);
  if (s.empty()) return std::nullopt;
  static const std::regex DATE(R"(([0-9]{4})-([0-9]{1,2})-([0-9]{1,2}))");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(s.begin(), s.end(), m, DATE)) throw sa::AccountError("expiry_invalid");
  // The pattern allows four digits at most, so stoi cannot overflow.
  const year_month_day date{year{std::stoi(m.str(1))}, month{static_cast<unsigned>(std::stoi(m.str(2)))},
                            day{static_cast<unsigned>(std::stoi(m.str(3)))}};
  // The pattern lets 2024-02-30 through and ok() refuses it. Year 0000 is valid to chrono, hence
  // the separate test.
  if (!date.ok() || date.year() < year{1}) throw sa::AccountError("expiry_invalid");
  // For "2024-1-5" midnight is 1704412800; adding 86399 and taking off 28800 gives 1704470399,
  // which is 15:59:59 UTC and 23:59:59 at UTC+08:00.
  const std::int64_t midnight_utc = sys_seconds{sys_days{date}}.time_since_epoch().count();
  return midnight_utc + 86399 - EXPIRY_OFFSET_S;
}

Outcome account_add(const Caller& caller, const AccountForm& form, const Reload& reload) {
  sa::Account account;
  try {
    const std::int64_t down = mbps_to_kbps(form.down_mbps);
    const std::int64_t up = mbps_to_kbps(form.up_mbps);
    const std::optional<std::int64_t> expiry = expiry_from_date(form.expires_date);
    account = sa::create_account(std::string(form.username), std::string(form.password), down, up,
                                 expiry_value(expiry), std::string(sa::STATUS_ACTIVE));
  } catch (const sa::AccountExists&) {
    return error("username_taken");
  } catch (const sa::AccountError& e) {
    return refusal(e, "add");
  } catch (const std::exception& e) {
    return failure(e, "add");
  }
  reload();
  logger()->info("pppoe account added: {}", account.username);
  network::record(caller, "pppoe.account.add", "pppoe_account", account.id,
                  {{"username", account.username}});
  return flash("account_added");
}

Outcome account_edit(const Caller& caller, std::int64_t id, const AccountForm& form,
                     const Reload& reload) {
  bool found = false;
  try {
    // Caps and expiry are sent on every edit, so a cap field left blank sets 0 rather than keeping
    // the stored cap.
    sa::Fields changes{{"down_kbps", mbps_to_kbps(form.down_mbps)}};
    changes.emplace_back("up_kbps", mbps_to_kbps(form.up_mbps));
    changes.emplace_back("expires_at", expiry_value(expiry_from_date(form.expires_date)));
    // Blanks are stripped only for this test; the password goes to the store as typed.
    if (!text::strip(form.password).empty()) {
      changes.emplace_back("password", std::string(form.password));
    }
    found = sa::update_account(id, changes);
  } catch (const sa::AccountError& e) {
    return refusal(e, "edit");
  } catch (const std::exception& e) {
    return failure(e, "edit");
  }
  if (!found) return error("not_found");
  reload();
  network::record(caller, "pppoe.account.edit", "pppoe_account", id);
  return flash("account_updated");
}

Outcome account_toggle(const Caller& caller, std::int64_t id, const Reload& reload) {
  const std::optional<sa::Account> account = sa::get_by_id(id);
  if (!account) return error("not_found");
  // Any status other than suspended is turned into suspended, so only a suspended account becomes
  // active.
  const std::string status =
      account->status == sa::STATUS_SUSPENDED ? sa::STATUS_ACTIVE : sa::STATUS_SUSPENDED;
  try {
    sa::set_status(id, status);
  } catch (const std::exception& e) {
    return failure(e, "toggle");
  }
  reload();
  network::record(caller, "pppoe.account.toggle", "pppoe_account", id, {{"status", status}});
  return flash(status == sa::STATUS_SUSPENDED ? "account_suspended" : "account_activated");
}

Outcome account_delete(const Caller& caller, std::int64_t id, const Reload& reload) {
  // Read before the delete because the audit row needs the username, which is gone with the
  // account afterwards.
  const std::optional<sa::Account> account = sa::get_by_id(id);
  if (!account) return error("not_found");
  // None means the delete failed; false means there was no such row, as when it vanished after the
  // read above.
  const std::optional<bool> deleted = sa::delete_account(id);
  if (!deleted) return error("server");
  if (!*deleted) return error("not_found");
  reload();
  network::record(caller, "pppoe.account.delete", "pppoe_account", id,
                  {{"username", account->username}});
  return flash("account_deleted");
}

}  // namespace taluvex::admin::pppoe
