// The PPPoE subscriber accounts' posts: add, edit, suspend or re-activate, delete. The store
// validates every value; these routes only convert the form's units (Mbps to kbps, a date to
// the end of that day at UTC+08:00), and after a change tell the running supervisor to reload.
// Passwords go to the store and nowhere else: no log line, audit row, redirect or error text
// carries one, and only the store's reason codes reach the operator.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "admin/frame/network_outcome.hpp"

namespace taluvex::admin::pppoe {

// An expiry date is the end of that day at this fixed offset, whatever the box's zone.
inline constexpr std::int64_t EXPIRY_OFFSET_S = std::int64_t{8} * 3600;

using network::Caller;
using network::Outcome;

// The reload after a change; the routes pass signal_reload, run without the gate.
using Reload = std::function<void()>;

// Mbps as typed (decimal or exponent notation, blanks around it) to kbps, rounded half to
// even; empty, 0 or below is 0 (no cap). Text that is no decimal number throws AccountError
// "rate_invalid"; one that reads as a number but not a finite one (or overflows) throws
// std::overflow_error. The range is the store's business.
std::int64_t mbps_to_kbps(std::string_view raw);

// "YYYY-M-D" (a four-digit year, one or two digits for month and day) to 23:59:59 of that
// day at UTC+08:00 in unix seconds; none for an empty text. Anything else, or a day that does
// not exist, throws AccountError "expiry_invalid".
std::optional<std::int64_t> expiry_from_date(std::string_view raw);

struct AccountForm {
  std::string_view username;
  std::string_view password;
  std::string_view down_mbps;
  std::string_view up_mbps;
  std::string_view expires_date;
};

// Errors of account_add go back to the add form (the handler appends src=add).
Outcome account_add(const Caller& caller, const AccountForm& form, const Reload& reload);
// The username field is not read; an empty (or blank) password keeps the stored one.
Outcome account_edit(const Caller& caller, std::int64_t id, const AccountForm& form,
                     const Reload& reload);
Outcome account_toggle(const Caller& caller, std::int64_t id, const Reload& reload);
Outcome account_delete(const Caller& caller, std::int64_t id, const Reload& reload);

}  // namespace taluvex::admin::pppoe
