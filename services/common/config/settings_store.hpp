// The operator's settings: every known key of the config table with its label, default,
// validator and kind. Reads answer the validated, typed value or the default, so a missing or
// malformed row never breaks a reader; writes are validated and stored in their text form.
// Each thread keeps the values it read until the database changes (any commit, by any
// process), so a value written anywhere is seen by the next read everywhere.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace SQLite {
class Database;
}

namespace taluvex::settings_store {

// What a form sent or the config table holds: usually text; the integer validator also takes
// a number or a boolean. monostate is a missing value.
using RawValue = std::variant<std::monostate, bool, std::int64_t, double, std::string>;
// A setting's typed value.
using Value = std::variant<std::int64_t, bool, std::string>;
using Validator = std::function<Value(const RawValue&)>;

// A refused value; what() is the operator message ("invalid interface name").
class ValidationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class UnknownSettingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The one lenient whole-number reading of a raw value: an integer as is, a boolean as 0 or 1,
// a real truncated toward zero, a text holding a signed whole number (white space around it
// allowed); none for anything else. Values beyond 64 bits saturate at the int64 limits, so
// they stay integers that fall outside every range.
std::optional<std::int64_t> to_int(const RawValue& raw);
// The text the validators work on: text as it is, numbers in decimal, booleans
// "True"/"False", a missing value "".
std::string raw_text(const RawValue& raw);

// Validators. The two factories return a validator closed over their bounds; the others are
// validators themselves. Each refusal throws ValidationError with the operator message.
Validator validate_int_range(std::int64_t min_v, std::int64_t max_v);
Validator validate_text(std::size_t max_len);
std::string validate_hex_color(const RawValue& raw);
bool validate_bool(const RawValue& raw);  // never throws
std::string validate_optional_ipv4(const RawValue& raw);
std::string validate_ipv4(const RawValue& raw);
std::string validate_dns_upstream(const RawValue& raw);
std::string validate_walled_garden_domains(const RawValue& raw);
std::string validate_lan_subnet(const RawValue& raw);
std::string validate_role(const RawValue& raw);
std::string validate_timezone(const RawValue& raw);
std::string validate_iface(const RawValue& raw);

// The walled garden's name rules, shared by its validator and the dnsmasq file: one piece of
// the list trimmed, lower-cased, without leading "*" and "." and trailing "." ...
std::string normalised_domain(std::string_view piece);
// ... and accepted when it is dot-separated labels of a-z, 0-9 and "-" ending in a label of
// two or more letters.
bool is_domain_name(std::string_view name);

// The walled garden's default: the domain of the maker's cloud endpoint.
inline constexpr const char* VENDOR_CLOUD_DOMAIN = "cloud.taluvex.com";

struct Setting {
  std::string key;
  std::string label;
  Value default_value;  // returned as it is, never through the validator
  Validator validator;
  std::string kind;  // "text", "bool", "color", "int" or "number"; for the admin pages
};

// Every setting, in the admin pages' order. Built on first use; the device_role default is
// the board's default role, asked once then.
const std::vector<Setting>& SETTINGS();

// The typed value, or the default when no row is stored or the row is unusable or unreadable
// (with a warning); none for an unknown key. Never throws.
std::optional<Value> get(std::string_view key);

// Typed forms of get, with the default when nothing usable is stored. text is the value's
// stored text form (decimal digits, "True"/"False", text as is); integer reads the value
// through to_int; flag is true only for a boolean true. An unknown key gives "", 0 or false,
// and so does an integer or a flag that the value cannot be read as. Never throw; for display
// and for readers whose fallback is harmless.
std::string text(std::string_view key);
std::int64_t integer(std::string_view key);
bool flag(std::string_view key);

// Several settings in one read of the config table, in the order given, each as get answers
// it (the default when nothing usable is stored or the table cannot be read), for a hot path
// that needs a few: one statement instead of one per key. An unknown key throws
// UnknownSettingError, since the keys are the program's own.
std::vector<Value> get_each(const std::vector<std::string_view>& keys);

// The typed forms of a value as text, integer and flag give them.
std::string as_text(const Value& value);
std::int64_t as_integer(const Value& value);
bool as_flag(const Value& value);

// Reads that report failure, for code that writes, moves or ends something from the answer:
// none when the database cannot be read (missing file, locked past the busy time-out, no
// config table) or the key is unknown. A missing row or an unusable stored value still gives
// the default, as get does.
std::optional<Value> read(std::string_view key);
std::optional<std::string> read_text(std::string_view key);
std::optional<std::int64_t> read_integer(std::string_view key);
std::optional<bool> read_flag(std::string_view key);

// Whether a router-API password is none or the one the box ships with: every board's firmware
// knows that one, so it proves nothing.
bool is_shipped_rosapi_password(std::string_view password);
// The stored router-API password is still the shipped one; none when it cannot be read.
std::optional<bool> rosapi_password_is_shipped();

// Validates raw_value and stores its text form ("True"/"False", decimal digits, text as is).
// Throws UnknownSettingError, ValidationError, or the database's error; returns the stored
// value.
Value set_value(std::string_view key, const RawValue& raw_value);

// Several settings that belong together (a form's section, an import, a login pair): every
// value is validated first, then every row is written in one immediate transaction, so a
// refusal or a database failure leaves all of them as they were. Throws as set_value does
// (UnknownSettingError and ValidationError before anything is written); answers the stored
// values in the order given. A key given twice keeps its last value.
std::vector<Value> set_values(const std::vector<std::pair<std::string, RawValue>>& raw_values);
// The same, with `also` run on the writing connection inside the same transaction, after the
// rows are written: what must change with the settings or not at all. It is given each value
// as get answered it before the write (read in the transaction, so no other writer comes
// between) and as stored now, in the order given. What it throws undoes the rows too and
// reaches the caller.
using AlsoWritten = std::function<void(SQLite::Database& conn, const std::vector<Value>& before,
                                       const std::vector<Value>& after)>;
std::vector<Value> set_values(const std::vector<std::pair<std::string, RawValue>>& raw_values,
                              const AlsoWritten& also);

struct SettingEntry {
  std::string key;
  Value value;  // what get answers
  std::string label;
  Value default_value;
  std::string kind;
};
// One entry per setting, in SETTINGS order.
std::vector<SettingEntry> load_all_settings();

// "vendo" or "server", whatever is stored ("vendo" when the stored text is neither).
std::string device_role();
// The same for a device_role value already read.
std::string device_role_of(const Value& stored);
bool is_server();
bool is_vendo();

}  // namespace taluvex::settings_store
