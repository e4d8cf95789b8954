// The PPPoE subscribers' accounts: credentials, download and upload caps, an optional expiry
// and a status, and their projection into pppd's CHAP secrets file. Enforcement is by
// absence: only the accounts that may authenticate now are written into the file, and the
// supervisor ends the live sessions of the others. Every call opens and closes its own
// connection; nothing is cached.
//
// Records carry the password in the clear (CHAP needs the secret itself). No log line, error
// text or exception of this module ever holds one.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/config/schema.hpp"
#include "common/config/settings_store.hpp"

namespace taluvex::subscriber_accounts {

// Text from the admin's forms, numbers from other callers.
using RawValue = settings_store::RawValue;

inline const char* const& SCHEMA_SQL = schema::SUBSCRIBER_ACCOUNTS_SQL;

inline constexpr std::int64_t BW_MIN_KBPS = 64;
inline constexpr std::int64_t BW_MAX_KBPS = 10000000;
inline constexpr const char* STATUS_ACTIVE = "active";
inline constexpr const char* STATUS_SUSPENDED = "suspended";
inline constexpr std::size_t NAME_MAX_CHARS = 64;
inline constexpr std::size_t PASSWORD_MAX_CHARS = 64;

inline constexpr const char* SECRETS_PATH = "/etc/ppp/chap-secrets";
inline constexpr const char* MANAGED_BEGIN =
    "# >>> taluvex-pppoe (managed \u2014 do not edit between markers) >>>";
inline constexpr const char* MANAGED_END = "# <<< taluvex-pppoe <<<";

struct Account {
  std::int64_t id = 0;
  std::string username;
  std::string password;
  std::int64_t down_kbps = 0;  // 0: unshaped
  std::int64_t up_kbps = 0;
  std::optional<std::int64_t> expires_at;  // unix seconds; none (or 0): never expires
  std::string status;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

// what() is the reason code: "username_invalid", "password_invalid", "rate_invalid",
// "status_invalid", "expiry_invalid", or the database's message for a failed insert.
class AccountError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  std::string reason() const { return what(); }
};

// An insert that would repeat a username; what() is the (normalised) username. Derived from
// AccountError: catch it first.
class AccountExists : public AccountError {
 public:
  using AccountError::AccountError;
  std::string username() const { return what(); }
};

// Validators: each gives the normal form of a value or throws AccountError with its code.
// The username: the value as text (none, "" and zero give ""), trimmed, 1 to 64 of
// A-Z a-z 0-9 . _ @ -; case is kept.
std::string validate_username(const RawValue& username);
// The password: never trimmed; 1 to 64 characters, none of them white space (text::is_space),
// '"', '\' or below U+0020, not beginning with '@', and valid UTF-8.
std::string validate_password(const RawValue& password);
// A cap in kbit/s as a whole number (settings_store::to_int): 0, or 64 to 10000000.
std::int64_t validate_rate(const RawValue& kbps);
// "active" or "suspended", after trimming and lower-casing.
std::string validate_status(const RawValue& status);
// None for no expiry (none, "", "0" and any number equal to zero), otherwise the whole
// number, past and negative times included; "expiry_invalid" for anything else.
std::optional<std::int64_t> coerce_expiry(const RawValue& expires_at);

// Creates the table and its index when missing. Never throws; a failure is logged.
void init();

// Validates every value (the first failure throws, nothing is stored), inserts the row and
// returns it. A repeated username throws AccountExists; another failed insert AccountError
// with the database's message; a database that cannot be opened, the library's error.
Account create_account(const RawValue& username, const RawValue& password,
                       const RawValue& down_kbps = std::int64_t{0},
                       const RawValue& up_kbps = std::int64_t{0}, const RawValue& expires_at = {},
                       const RawValue& status = std::string(STATUS_ACTIVE));

// Reads that never throw: a failure is logged and gives none or an empty list.
std::optional<Account> get_account(std::string_view username);  // exact, as given
// The same read for code that acts on the answer (the caps of pppd's link hook): answered is
// false when the database could not be read, and error says why; account is none when there
// is no such account.
struct AccountRead {
  bool answered = false;
  std::optional<Account> account;
  std::string error;
};
AccountRead read_account(std::string_view username);
std::optional<Account> get_by_id(const RawValue& account_id);
// Newest first; accounts created in the same second by id, highest first.
std::vector<Account> list_accounts();
// 0 on any failure, silently.
std::int64_t count();

// Changes the fields named in updatable_fields() (others, username among them, are ignored),
// in the order given, each through its validator first (the first failure throws
// AccountError and nothing is written). True when the account exists. With no field left it
// writes nothing and answers whether get_by_id finds the account. An id that is not a whole
// number throws std::invalid_argument; database errors reach the caller as they are.
using Fields = std::vector<std::pair<std::string, RawValue>>;
bool update_account(const RawValue& account_id, const Fields& fields);
const std::vector<std::string>& updatable_fields();
bool set_status(const RawValue& account_id, const RawValue& status);
// True when a row was removed, false when there was none. Never throws; a failure is logged
// and gives none: the account may still be there, able to dial.
std::optional<bool> delete_account(const RawValue& account_id);

// now: the current time in whole seconds when none.
bool is_expired(const Account& account, std::optional<std::int64_t> now = {});

// Accounts that may hold a session at now: status active and not expired, newest first. A
// database failure gives an empty list: for display only.
std::vector<Account> authorizable_accounts(std::optional<std::int64_t> now = {});

// The same read for code that acts on the answer (the secrets file, the reap): accounts is
// none when the database could not be read, and error says why.
struct AccountsRead {
  std::optional<std::vector<Account>> accounts;
  std::string error;
};
AccountsRead read_authorizable_accounts(std::optional<std::int64_t> now = {});

// --- the CHAP secrets file ---

// The managed block for the accounts authorizable at now (every line ends in LF). Each row
// is checked again here: one that no longer passes the validators is left out with a warning
// naming its id.
std::string render_secrets(std::optional<std::int64_t> now = {});
// text without any managed block (a block lacking its end marker runs to the end), the other
// lines in order, each byte for byte, joined by LF. Lines end at LF, CR LF and CR only.
std::string strip_managed_block(std::string_view text);
// Splices a fresh block into the file at path, after its other lines and one empty line, and
// replaces the file atomically with mode 0600 from creation. When the accounts cannot be read
// or the file cannot be read, written or replaced: (false, the error) and the file is left as
// it was. Never throws.
std::pair<bool, std::string> write_secrets(const std::string& path = SECRETS_PATH,
                                           std::optional<std::int64_t> now = {});

}  // namespace taluvex::subscriber_accounts
