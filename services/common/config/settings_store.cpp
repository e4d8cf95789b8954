/*
 * Keeps the table of known settings and turns config rows into typed values and back. A read looks
 * the key up in that table, takes the row's text from the calling thread's snapshot, runs the
 * validator over it on first use and falls back to the default when there is no text or it is
 * refused. A write runs the validator first, stores the text form of the result in a transaction
 * and leaves the snapshots alone: the next read notices the commit through db::read_version. Row
 * positions in the table double as indexes into a snapshot, so both rely on the table never
 * changing after it is built.
 */
#include "common/config/settings_store.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include "common/base/db.hpp"
#include "common/base/log.hpp"
#include "common/base/text.hpp"
#include "common/config/hardware.hpp"

namespace taluvex::settings_store {

namespace {

// Upper bound of the four bandwidth caps, in kilobits per second: 10,000,000 kbps is 10 Gbit/s.
constexpr std::int64_t MAX_KBPS = 10000000;

// The wrappers S(...) and std::int64_t{...} fix which alternative of Value a default holds; a bare
// string literal can turn into a bool under older variant rules. as_flag and as_integer look at
// that alternative, so a default of the wrong type changes what readers get.
std::vector<Setting> build_settings() {
  const Validator role = validate_role;
  const Validator iface = validate_iface;
  const Validator timezone = validate_timezone;
  const Validator flag = validate_bool;
  const Validator color = validate_hex_color;
  const Validator subnet = validate_lan_subnet;
  const Validator dns = validate_dns_upstream;
  const Validator address = validate_ipv4;
  const Validator domains = validate_walled_garden_domains;
  const auto ints = validate_int_range;
  const auto texts = validate_text;
  const std::string text_kind = "text";
  using S = std::string;

  // A row's position here is also its index in each snapshot and its place in load_all_settings,
  // so a new row may go anywhere, but the list must stay fixed while the program runs.
  return {
      {"device_role", "Device role (vendo = coin slot; server = router/API only)",
       hardware::default_role(), role, text_kind},
      {"lan_iface", "Primary LAN interface (eth1, or eth0.<vlan> for a single-NIC server)",
       S("eth1"), iface, text_kind},
      {"system_timezone", "System timezone (IANA name, e.g. Asia/Manila)", S("Asia/Manila"),
       timezone, text_kind},
      {"wan_admin_enabled", "Allow admin access from the WAN network (private WAN only)", false,
       flag, "bool"},
      {"sub_vendo_admin_access",
       "Allow sub-vendo / PPPoE customers to reach the admin (default off)", false, flag, "bool"},
      {"vend_voucher_shelf_life_minutes", "Vend voucher shelf life (minutes to first connect)",
       std::int64_t{60}, ints(1, 10080), "int"},
      {"portal_coin_countdown_secs", "Coin slot countdown (seconds)", std::int64_t{30},
       ints(10, 300), "int"},
      {"portal_welcome_message", "Welcome message (above Insert Coin)",
       S("Insert coin or enter voucher code"), texts(120), text_kind},
      {"portal_business_name", "Business name (portal title — replaces 'Taluvex WiFi')",
       S("Taluvex WiFi"), texts(40), text_kind},
      {"portal_theme_color", "Theme accent color (h1, section heads, links)", S("#38bdf8"), color,
       "color"},
      {"portal_bg_color", "Page background color", S("#0a0f1c"), color, "color"},
      {"portal_card_color", "Card surface color", S("#111827"), color, "color"},
      {"portal_text_color", "Main text color", S("#e2e8f0"), color, "color"},
      {"portal_card_border_color", "Card border color", S("#1e2d4a"), color, "color"},
      {"portal_insert_coin_label", "Insert-coin button label", S("Insert Coin"), texts(20),
       text_kind},
      {"portal_mac_auto_reconnect",
       "Auto-reconnect returning customers (skip voucher re-entry on same device)", true, flag,
       "bool"},
      {"portal_bandwidth_per_client_down_kbps", "Per-client download cap", std::int64_t{5000},
       ints(64, MAX_KBPS), "int"},
      {"portal_bandwidth_per_client_up_kbps", "Per-client upload cap", std::int64_t{2000},
       ints(64, MAX_KBPS), "int"},
      {"portal_bandwidth_total_wan_down_kbps", "Total WAN download cap (shared by all customers)",
       std::int64_t{50000}, ints(64, MAX_KBPS), "int"},
      {"portal_bandwidth_total_wan_up_kbps", "Total WAN upload cap (shared by all customers)",
       std::int64_t{20000}, ints(64, MAX_KBPS), "int"},
      {"portal_abuse_max_no_coin_attempts", "Max no-coin attempts before lockout", std::int64_t{10},
       ints(1, 100), "int"},
      {"portal_abuse_lock_duration_minutes", "Lock duration (minutes)", std::int64_t{5},
       ints(1, 1440), "int"},
      {"portal_abuse_decay_window_minutes", "Counter decay window (minutes)", std::int64_t{30},
       ints(1, 1440), "int"},
      {"portal_abuse_lock_max_minutes", "Max lock duration after repeated offenses (minutes)",
       std::int64_t{240}, ints(1, 1440), "int"},
      {"pulse_line", "GPIO line — coin pulse input", std::int64_t{12}, ints(0, 223), "int"},
      {"slot_power_line", "GPIO line — coin slot power output", std::int64_t{11}, ints(0, 223),
       "int"},
      {"lan_subnet",
       "LAN subnet (/24) — SBC takes the first host (e.g. 192.168.50.0/24 → SBC at .1)",
       S("10.0.10.0/24"), subnet, text_kind},
      {"lan_dns_upstream", "Customer DNS upstream servers (comma-separated, max 3)",
       S("8.8.8.8, 8.8.4.4"), dns, text_kind},
      {"lan_dhcp_pool_start", "Customer DHCP pool — first usable IP", S("10.0.10.100"), address,
       text_kind},
      {"lan_dhcp_pool_end", "Customer DHCP pool — last usable IP", S("10.0.10.250"), address,
       text_kind},
      // The default is text while a stored row reads back as an integer; readers of this row
      // have always had to take both.
      {"lan_dhcp_lease_hours", "DHCP lease time (hours)", S("12"), ints(1, 168), "number"},
      {"rosapi_user", "RouterOS-API emulator username (ESP firmware login)", S("taluvex"),
       texts(64), text_kind},
      {"rosapi_pass", "RouterOS-API emulator password (ESP firmware login)", S("k5m8p2t6"),
       texts(64), text_kind},
      {"walled_garden_enabled",
       "Walled garden (customers may reach the walled-garden domains without a voucher)", true,
       flag, "bool"},
      {"walled_garden_domains",
       "Walled-garden domains (comma/space-separated; subdomains included)", S(VENDOR_CLOUD_DOMAIN),
       domains, text_kind},
      {"pppoe_enabled", "Enable the PPPoE subscriber server (mini-ISP fixed-line accounts)", false,
       flag, "bool"},
      {"pppoe_vlan_id", "PPPoE VLAN id (tagged on the WAN trunk eth0, e.g. 100 → eth0.100)",
       std::int64_t{100}, ints(2, 4094), "int"},
      {"pppoe_subnet", "PPPoE segment subnet (/24) — server takes .1, client pool runs from .10",
       S("10.0.100.0/24"), subnet, text_kind},
      {"pppoe_max_sessions", "Max concurrent PPPoE sessions (-N; hardware-scaled ceiling)",
       std::int64_t{30}, ints(1, 512), "int"},
      {"pppoe_dns", "DNS servers handed to PPPoE clients (comma-separated, max 3)",
       S("8.8.8.8, 1.1.1.1"), dns, text_kind},
  };
}

// rows must be declared before by_key, because members are initialised in that order and by_key is
// built from rows. The map holds views of the keys and pointers to the elements of rows, so a
// copied Table would still point into the one it was copied from, and growing rows would leave the
// map dangling.
struct Table {
  std::vector<Setting> rows = build_settings();
  std::unordered_map<std::string_view, const Setting*> by_key = index(rows);

  static std::unordered_map<std::string_view, const Setting*> index(
      const std::vector<Setting>& rows) {
    std::unordered_map<std::string_view, const Setting*> out;
    // emplace keeps the first entry for a key, so a second row with the same key would never be
    // found by name.
    for (const Setting& row : rows) out.emplace(row.key, &row);
    return out;
  }
};

// Built on the first call, which the language makes safe when several threads arrive together.
// Waiting until then also delays the hardware::default_role() call inside build_settings.
const Table& table() {
  static const Table t;
  return t;
}

// Answers nullptr for an unknown key. The pointer otherwise refers to an element of the static
// table, so it stays good for as long as the table does, and row_of can turn it into an index.
const Setting* find(std::string_view key) {
  const auto& by_key = table().by_key;
  const auto it = by_key.find(key);
  return it == by_key.end() ? nullptr : it->second;
}

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> l = log::get("common.settings_store");
  return l;
}

// Reals are truncated toward zero; those beyond 64 bits saturate.
std::optional<std::int64_t> truncate(double d) {
  // NaN and both infinities answer none instead of saturating. NaN has to be stopped here: it
  // fails both comparisons below, and casting it to an integer is undefined.
  if (!std::isfinite(d)) return std::nullopt;
  constexpr double LIMIT = 9223372036854775808.0;  // 2^63
  // 2^63 is exact as a double while the largest int64 is not, hence >= on this side. On the other
  // side -2^63 itself fits, so the test is a strict <. In between the cast drops the fraction:
  // -2.9 gives -2.
  if (d >= LIMIT) return std::numeric_limits<std::int64_t>::max();
  if (d < -LIMIT) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

// The form written to the config table, which the row's validator must be able to read back: the
// integer 60 becomes "60". The final std::get cannot throw, since the other two alternatives have
// returned by then.
std::string text_form(const Value& value) {
  if (const auto* n = std::get_if<std::int64_t>(&value)) return std::to_string(*n);
  if (const auto* b = std::get_if<bool>(&value)) return text::py_bool(*b);
  return std::get<std::string>(value);
}

void warn_refused(const Setting& row, const std::string& why) {
  logger()->warn("settings_store.get {}: stored value invalid ({}); using default", row.key, why);
}

// The typed value of a stored text, or the default without one or for one the validator
// refuses (why in refused).
Value validated(const Setting& row, const std::optional<std::string>& stored,
                std::optional<std::string>& refused) {
  // The default skips the validator, so its type can differ from what the validator returns:
  // lan_dhcp_lease_hours answers the text "12" by default, but the integer 12 once "12" is stored.
  if (!stored) return row.default_value;
  try {
    return row.validator(*stored);
  } catch (const ValidationError& e) {
    // Only a refusal turns into the default. Another exception from a validator passes through to
    // the caller.
    refused = e.what();
    return row.default_value;
  }
}

// Every setting as the config table held it, kept on each thread until the database changes
// (db::read_version): a page reads a dozen settings, and nearly every request finds them as
// the last one did, so that costs one question to SQLite instead of a statement per key. A
// change committed by any process is seen by the next read. Rows follow SETTINGS. A value is
// validated when it is first asked for (a daemon that reads two settings validates two), and
// a value the validator refuses is warned of at every read of it.
struct Snapshot {
  // The db::read_version value the rows belong to; the snapshot is served only while the two are
  // equal.
  std::uint64_t version = 0;
  std::vector<std::optional<std::string>> stored;
  // Empty until the setting is first asked for, then the typed value or the default that replaced
  // a refused one.
  std::vector<std::optional<Value>> values;
  // Why the stored text was refused, kept so that later reads can repeat the warning without
  // running the validator again.
  std::vector<std::optional<std::string>> refusals;

  // The reference points into this snapshot, which the next snapshot() call on the thread may
  // discard, so callers copy the value straight away. With "abc" stored for pulse_line, the first
  // call records the refusal and the default 12; later calls warn again and return the same 12.
  const Value& answer(std::size_t row) {
    const Setting& setting = SETTINGS()[row];
    if (!values[row]) {
      std::optional<std::string> refused;
      values[row] = validated(setting, stored[row], refused);
      refusals[row] = std::move(refused);
    }
    if (refusals[row]) warn_refused(setting, *refusals[row]);
    return *values[row];
  }
};

// One per thread, so answer() can fill in values without a lock. A Snapshot pointer must therefore
// not be handed to another thread.
thread_local std::optional<Snapshot> t_snapshot;

// Works by pointer distance from the start of the table, so the argument must be an element of
// SETTINGS() itself, as find returns it. A copy of a Setting would give a meaningless index.
std::size_t row_of(const Setting& row) {
  return static_cast<std::size_t>(&row - SETTINGS().data());
}

// The settings now; none when the database cannot be read, with why.
Snapshot* snapshot(std::string& failure) {
  try {
    // The usual path: with the version unchanged, no row is read and the values validated so far
    // are reused.
    if (t_snapshot && t_snapshot->version == db::read_version()) return &*t_snapshot;
    // Dropped before the new read, so that a failure further down leaves no outdated snapshot
    // behind.
    t_snapshot.reset();
    // The version and the rows from one snapshot: the rows are never older than the version.
    const db::ReadTransaction one_read;
    // Asked again inside the transaction, because another commit may have landed since the
    // comparison above. Storing the earlier number would label these rows with the wrong version.
    const std::uint64_t version = db::read_version();
    const std::size_t rows = SETTINGS().size();
    Snapshot taken{version, std::vector<std::optional<std::string>>(rows),
                   std::vector<std::optional<Value>>(rows),
                   std::vector<std::optional<std::string>>(rows)};
    db::SharedRead q("SELECT key, value FROM config WHERE value IS NOT NULL");
    while (q->executeStep()) {
      // Keys without a row in the settings table are skipped, since config may hold other entries.
      // Settings that do not turn up, or whose value is NULL, keep an empty slot and so answer
      // their default.
      if (const Setting* row = find(q->getColumn(0).getText())) {
        taken.stored[row_of(*row)] = q->getColumn(1).getString();
      }
    }
    return &t_snapshot.emplace(std::move(taken));
  } catch (const std::exception& e) {
    failure = e.what();
    return nullptr;
  }
}

constexpr const char* STORED_SQL = "SELECT value FROM config WHERE key = ?";

// The stored text of the row a bound STORED_SQL finds, or none without one.
std::optional<std::string> stored_of(SQLite::Statement& q) {
  // A NULL value counts as no row, matching the WHERE clause of the whole-table read, so both
  // paths fall back to the default in the same cases.
  if (!q.executeStep() || q.getColumn(0).isNull()) return std::nullopt;
  return q.getColumn(0).getString();
}

// The stored text of one row, or none without one.
std::optional<std::string> read_stored(const std::string& key) {
  db::SharedRead q(STORED_SQL);
  q->bind(1, key);
  return stored_of(*q);
}

// The typed value, or the default for a missing or unusable row; none when the database
// cannot be read (logged). When the table cannot be read whole, the row is read alone, so
// that what fails is the setting that cannot be read, not every one.
std::optional<Value> read_row(const Setting& row) {
  std::string failure;
  // On failure the row is tried once more through its own statement. That path caches nothing, so
  // it validates at each call, and a second failure is what finally answers none.
  if (Snapshot* now = snapshot(failure)) return now->answer(row_of(row));
  std::optional<std::string> stored;
  try {
    stored = read_stored(row.key);
  } catch (const std::exception& e) {
    logger()->warn("settings_store.get {}: db read failed: {}", row.key, e.what());
    return std::nullopt;
  }
  std::optional<std::string> refused;
  Value value = validated(row, stored, refused);
  if (refused) warn_refused(row, *refused);
  return value;
}

// A typed form of a read that may have answered nothing.
template <typename Typed>
auto typed(const std::optional<Value>& value, Typed convert)
    -> std::optional<decltype(convert(*value))> {
  // None is passed on unconverted. That lets read_text, read_integer and read_flag report a failed
  // read, while text, integer and flag replace it with a fixed value.
  if (!value) return std::nullopt;
  return convert(*value);
}

}  // namespace

std::optional<std::int64_t> to_int(const RawValue& raw) {
  if (const auto* n = std::get_if<std::int64_t>(&raw)) return *n;
  if (const auto* b = std::get_if<bool>(&raw)) return *b ? 1 : 0;
  if (const auto* d = std::get_if<double>(&raw)) return truncate(*d);
  if (const auto* s = std::get_if<std::string>(&raw)) return text::parse_int(*s);
  return std::nullopt;
}

const std::vector<Setting>& SETTINGS() { return table().rows; }

std::optional<Value> get(std::string_view key) {
  const Setting* row = find(key);
  if (!row) {
    logger()->warn("settings_store.get: unknown key {}", text::repr(key));
    return std::nullopt;
  }
  // This is where get and read part: a failed database read becomes the default here, whereas read
  // hands the none to its caller.
  if (std::optional<Value> value = read_row(*row)) return value;
  return row->default_value;
}

std::optional<Value> read(std::string_view key) {
  const Setting* row = find(key);
  if (!row) {
    logger()->warn("settings_store.read: unknown key {}", text::repr(key));
    return std::nullopt;
  }
  return read_row(*row);
}

std::string as_text(const Value& value) { return text_form(value); }

std::int64_t as_integer(const Value& value) {
  // Each alternative of Value also exists in RawValue, so the visit only rewraps the held value
  // for to_int. The text "12" gives 12, and a text that is no whole number gives 0.
  return to_int(std::visit([](const auto& held) { return RawValue(held); }, value)).value_or(0);
}

// Looks at the type as well as the value: the integer 1 and the text "True" both give false.
bool as_flag(const Value& value) {
  const auto* b = std::get_if<bool>(&value);
  return b != nullptr && *b;
}

// In these three the value_or fallback is reached only for an unknown key, because get already
// answers the default when a read fails.
std::string text(std::string_view key) { return typed(get(key), as_text).value_or(""); }
std::int64_t integer(std::string_view key) { return typed(get(key), as_integer).value_or(0); }
bool flag(std::string_view key) { return typed(get(key), as_flag).value_or(false); }

std::optional<std::string> read_text(std::string_view key) { return typed(read(key), as_text); }
std::optional<std::int64_t> read_integer(std::string_view key) {
  return typed(read(key), as_integer);
}
std::optional<bool> read_flag(std::string_view key) { return typed(read(key), as_flag); }

std::vector<Value> get_each(const std::vector<std::string_view>& keys) {
  std::vector<const Setting*> rows;
  rows.reserve(keys.size());
  for (const std::string_view key : keys) {
    const Setting* row = find(key);
    // Keys are resolved before the database is touched, so an unknown one throws without any read.
    if (!row) throw UnknownSettingError("unknown settings store key: " + std::string(key));
    rows.push_back(row);
  }
  std::string failure;
  // One snapshot serves the whole list, so the values belong to the same state of the database. An
  // empty list asks the database nothing.
  Snapshot* now = rows.empty() ? nullptr : snapshot(failure);
  if (!rows.empty() && !now) {
    logger()->warn("settings_store.get_each: db read failed: {}", failure);
  }
  std::vector<Value> out;
  out.reserve(rows.size());
  for (const Setting* row : rows) {
    // Without a snapshot each row gets its default; unlike read_row, there is no second try row by
    // row.
    out.push_back(now ? now->answer(row_of(*row)) : row->default_value);
  }
  return out;
}

Value set_value(std::string_view key, const RawValue& raw_value) {
  const Setting* row = find(key);
  if (!row) throw UnknownSettingError("unknown settings store key: " + std::string(key));
  // Validated before the connection is opened, so a refusal never reaches the database. What is
  // stored and returned is the validator's result, which may differ from the raw input, for
  // example after normalising.
  Value value = row->validator(raw_value);
  SQLite::Database conn = db::open_db(false);
  SQLite::Transaction txn(conn);
  db::put_config(conn, row->key, text_form(value));
  txn.commit();
  return value;
}

std::vector<Value> set_values(const std::vector<std::pair<std::string, RawValue>>& raw_values) {
  return set_values(raw_values, {});
}

// Works in two stages: look up and validate the whole list, then open the database and write it.
// rows, values and before run parallel to raw_values. For a key given twice, both entries of
// before hold the same old value, while each entry of values holds its own input. An empty list
// still opens the transaction and runs also.
std::vector<Value> set_values(const std::vector<std::pair<std::string, RawValue>>& raw_values,
                              const AlsoWritten& also) {
  std::vector<const Setting*> rows;
  std::vector<Value> values;
  rows.reserve(raw_values.size());
  values.reserve(raw_values.size());
  for (const auto& [key, raw] : raw_values) {
    const Setting* row = find(key);
    if (!row) throw UnknownSettingError("unknown settings store key: " + key);
    values.push_back(row->validator(raw));
    rows.push_back(row);
  }
  SQLite::Database conn = db::open_db(false);
  // Takes the write lock at once rather than at the first write, so the old values read below
  // cannot be changed by another writer before they are replaced.
  SQLite::Transaction txn = db::begin_immediate(conn);
  std::vector<Value> before;
  if (also) {
    before.reserve(rows.size());
    for (const Setting* row : rows) {
      // Read on the writing connection rather than from the thread's snapshot, so that it belongs
      // to this transaction. It must come before the writes, or before would show the new values.
      // A refused old value silently counts as its default.
      SQLite::Statement q = db::statement(conn, STORED_SQL, row->key);
      std::optional<std::string> refused;
      before.push_back(validated(*row, stored_of(q), refused));
    }
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    db::put_config(conn, rows[i]->key, text_form(values[i]));
  }
  // Has to run before the commit: if it throws, the transaction object is destroyed uncommitted
  // and rolls the rows back.
  if (also) also(conn, before, values);
  txn.commit();
  return values;
}

std::vector<SettingEntry> load_all_settings() {
  std::string failure;
  Snapshot* now = snapshot(failure);
  if (!now) logger()->warn("settings_store.load_all_settings: db read failed: {}", failure);
  std::vector<SettingEntry> out;
  out.reserve(SETTINGS().size());
  for (std::size_t i = 0; i < SETTINGS().size(); ++i) {
    const Setting& row = SETTINGS()[i];
    // The loop index serves directly as the snapshot index. If the table could not be read, value
    // and default_value are the same in each entry.
    out.push_back({row.key, now ? now->answer(i) : row.default_value, row.label, row.default_value,
                   row.kind});
  }
  return out;
}

// Checks the text again after validation, so an unexpected value ends up as vendo and exactly one
// of the two roles results. Each call to is_server or is_vendo reads afresh, so code that needs
// one consistent answer should keep the result of a single call.
std::string device_role_of(const Value& stored) {
  std::string role = as_text(stored);
  if (role == hardware::ROLE_VENDO || role == hardware::ROLE_SERVER) return role;
  return hardware::ROLE_VENDO;
}

std::string device_role() { return device_role_of(get("device_role").value_or(std::string())); }

bool is_server() { return device_role() == hardware::ROLE_SERVER; }

bool is_vendo() { return device_role() == hardware::ROLE_VENDO; }

bool is_shipped_rosapi_password(std::string_view password) {
  if (password.empty()) return true;
  for (const Setting& s : SETTINGS()) {
    // Compared with the table's own default, so changing that row changes this test with it.
    // std::get requires the default to stay a text.
    if (s.key == "rosapi_pass") return password == std::get<std::string>(s.default_value);
  }
  throw std::logic_error("rosapi_pass has no default");
}

std::optional<bool> rosapi_password_is_shipped() {
  // Uses read_text, not text: with text, an unreadable database would yield the default password
  // and be reported as a definite true.
  const std::optional<std::string> password = read_text("rosapi_pass");
  if (!password) return std::nullopt;
  return is_shipped_rosapi_password(*password);
}

}  // namespace taluvex::settings_store
