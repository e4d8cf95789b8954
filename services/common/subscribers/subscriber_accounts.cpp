/*
 * Keeps the subscriber accounts in SQLite, checks values on their way in and picks out the
 * accounts that may authenticate at a given time. A create or an update passes its raw values
 * through the validators before it opens the database for writing, so a refused value leaves no
 * trace. Account rows are read through first_row and all_accounts, which throw; the functions
 * around them either log the failure and return nothing, or hand the error back beside the answer
 * for callers that must tell an unreadable database from a missing account. The calls work on a
 * table that has to exist first, which init sees to.
 */
#include "common/subscribers/subscriber_accounts.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <variant>

#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "common/base/log.hpp"
#include "common/base/text.hpp"

namespace taluvex::subscriber_accounts {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> l = log::get("common.subscriber_accounts");
  return l;
}

[[noreturn]] void refuse(const char* reason) { throw AccountError(reason); }

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '@' || c == '-';
}

// Zero and false count as "no value" where the admin's forms may send them for an empty
// field.
bool is_zero(const RawValue& v) {
  // Only typed values count here: the text "0" is not zero, so it stays a valid username while the
  // number 0 becomes an empty, refused one.
  if (const auto* b = std::get_if<bool>(&v)) return !*b;
  if (const auto* n = std::get_if<std::int64_t>(&v)) return *n == 0;
  if (const auto* d = std::get_if<double>(&v)) return *d == 0.0;
  return false;
}

// Throws for an id that is not a whole number. get_by_id and delete_account call it inside their
// try and turn that into none; update_account lets it through.
std::int64_t id_of(const RawValue& account_id) {
  const std::optional<std::int64_t> id = settings_store::to_int(account_id);
  if (!id) {
    throw std::invalid_argument("account id is not a whole number: " +
                                text::repr(settings_store::raw_text(account_id)));
  }
  return *id;
}

std::int64_t now_or(std::optional<std::int64_t> now) { return now ? *now : clock::now_unix(); }

constexpr const char* SELECT_ALL = "SELECT * FROM subscriber_accounts";

Account from_row(const SQLite::Statement& q) {
  // Columns are fetched by name, so the column order behind SELECT * does not matter, but renaming
  // a column breaks this.
  Account a;
  a.id = q.getColumn("id").getInt64();
  a.username = q.getColumn("username").getString();
  a.password = q.getColumn("password").getString();
  a.down_kbps = q.getColumn("down_kbps").getInt64();
  a.up_kbps = q.getColumn("up_kbps").getInt64();
  a.expires_at = db::optional_int(q.getColumn("expires_at"));
  a.status = q.getColumn("status").getString();
  a.created_at = q.getColumn("created_at").getInt64();
  a.updated_at = q.getColumn("updated_at").getInt64();
  return a;
}

// The first row of a query with one bound argument.
template <typename Arg>
std::optional<Account> first_row(const std::string& where, const Arg& arg) {
  // The where text goes into the SQL as it stands, so it must be a fixed condition with exactly
  // one placeholder; the caller's value is only ever bound.
  SQLite::Database conn = db::open_db(true);
  SQLite::Statement q(conn, std::string(SELECT_ALL) + " WHERE " + where);
  db::bind_all(q, arg);
  if (!q.executeStep()) return std::nullopt;
  return from_row(q);
}

// Every account, newest first; throws when the database cannot be read.
std::vector<Account> all_accounts() {
  SQLite::Database conn = db::open_db(true);
  SQLite::Statement q(conn, std::string(SELECT_ALL) + " ORDER BY created_at DESC, id DESC");
  std::vector<Account> out;
  while (q.executeStep()) out.push_back(from_row(q));
  return out;
}

// One now judges the whole list, so no two accounts are measured against different moments. The
// input order is kept.
std::vector<Account> authorizable_among(const std::vector<Account>& accounts, std::int64_t now) {
  std::vector<Account> out;
  for (const Account& a : accounts) {
    // validate_status stores lower case only; lowering again here also accepts a row that reached
    // the table another way, such as "Active".
    if (text::lower(a.status) == STATUS_ACTIVE && !is_expired(a, now)) out.push_back(a);
  }
  return out;
}

}  // namespace

std::string validate_username(const RawValue& username) {
  const std::string raw = is_zero(username) ? "" : settings_store::raw_text(username);
  std::string name(text::strip(raw));
  // size() counts bytes, which equals characters here because is_name_char admits ASCII only.
  if (name.empty() || name.size() > NAME_MAX_CHARS ||
      !std::all_of(name.begin(), name.end(), is_name_char)) {
    refuse("username_invalid");
  }
  return name;
}

std::string validate_password(const RawValue& password) {
  std::string secret = settings_store::raw_text(password);
  // Invalid UTF-8 would make the secrets file unreadable as text at its next write.
  if (text::drop_invalid_utf8(secret) != secret) refuse("password_invalid");
  // The limit counts code points, not bytes: 64 letters of two bytes each make 128 bytes and still
  // pass. The empty check has to stay ahead of front() below.
  const std::u32string chars = text::decode_utf8(secret);
  if (chars.empty() || chars.size() > PASSWORD_MAX_CHARS) refuse("password_invalid");
  // pppd takes a secret "@/path" for the name of a file holding the secret.
  if (chars.front() == '@') refuse("password_invalid");
  // The secret is written between double quotes in the secrets file, so a quote or a line break
  // inside it would end the field or the row early.
  for (const char32_t c : chars) {
    if (c < 0x20 || c == '"' || c == '\\' || text::is_space(c)) refuse("password_invalid");
  }
  return secret;
}

std::int64_t validate_rate(const RawValue& kbps) {
  const std::optional<std::int64_t> n = settings_store::to_int(kbps);
  // Zero is let through apart from the range: 0, 64 and 10000000 pass, while 63, 10000001 and
  // negative rates are refused.
  if (!n || (*n != 0 && (*n < BW_MIN_KBPS || *n > BW_MAX_KBPS))) refuse("rate_invalid");
  return *n;
}

std::string validate_status(const RawValue& status) {
  std::string s = text::lower(text::strip(settings_store::raw_text(status)));
  if (s != STATUS_ACTIVE && s != STATUS_SUSPENDED) refuse("status_invalid");
  return s;
}

std::optional<std::int64_t> coerce_expiry(const RawValue& expires_at) {
  if (std::holds_alternative<std::monostate>(expires_at) || is_zero(expires_at))
    return std::nullopt;
  // Form text for "no expiry" is settled before to_int, since an empty field would otherwise have
  // to parse as a number.
  if (const auto* s = std::get_if<std::string>(&expires_at); s && (s->empty() || *s == "0")) {
    return std::nullopt;
  }
  const std::optional<std::int64_t> n = settings_store::to_int(expires_at);
  if (!n) refuse("expiry_invalid");
  return n;
}

void init() {
  try {
    SQLite::Database conn = db::open_db(false);
    conn.exec(SCHEMA_SQL);
  } catch (const std::exception& e) {
    logger()->warn("subscriber_accounts.init failed: {}", e.what());
  }
}

Account create_account(const RawValue& username, const RawValue& password,
                       const RawValue& down_kbps, const RawValue& up_kbps,
                       const RawValue& expires_at, const RawValue& status) {
  // The checks run in this order, so with both a bad username and a bad rate the caller sees
  // "username_invalid".
  Account a;
  a.username = validate_username(username);
  a.password = validate_password(password);
  a.down_kbps = validate_rate(down_kbps);
  a.up_kbps = validate_rate(up_kbps);
  a.status = validate_status(status);
  a.expires_at = coerce_expiry(expires_at);
  // One clock reading serves both columns, so a new account starts with equal times.
  a.created_at = a.updated_at = clock::now_unix();

  SQLite::Database conn = db::open_db(false);
  try {
    // Leaving the scope by an exception before commit rolls the insert back. The connection is
    // opened outside the try, so a failure to open is not rewrapped as AccountError.
    SQLite::Transaction txn(conn);
    SQLite::Statement q(conn,
                        "INSERT INTO subscriber_accounts(username, password, down_kbps, up_kbps, "
                        "expires_at, status, created_at, updated_at) "
                        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    db::bind_all(q, a.username, a.password, a.down_kbps, a.up_kbps, a.expires_at, a.status,
                 a.created_at, a.updated_at);
    q.exec();
    // The last row id belongs to this connection, so an insert made elsewhere at the same time
    // cannot be mistaken for this one.
    a.id = conn.getLastInsertRowid();
    txn.commit();
  } catch (const SQLite::Exception& e) {
    // The unique violation is singled out before the general case; both keep the SQLite exception
    // nested inside the one thrown.
    if (db::is_unique_violation(e)) std::throw_with_nested(AccountExists(a.username));
    std::throw_with_nested(AccountError(e.what()));
  }
  return a;
}

AccountRead read_account(std::string_view username) {
  try {
    // answered is true even when no row matched: that is an answer too, with account left empty.
    return {true, first_row("username = ?", std::string(username)), ""};
  } catch (const std::exception& e) {
    return {false, std::nullopt, e.what()};
  }
}

std::optional<Account> get_account(std::string_view username) {
  AccountRead read = read_account(username);
  if (!read.answered) logger()->warn("get_account({}) failed: {}", username, read.error);
  return std::move(read.account);
}

std::optional<Account> get_by_id(const RawValue& account_id) {
  try {
    return first_row("id = ?", id_of(account_id));
  } catch (const std::exception& e) {
    logger()->warn("get_by_id({}) failed: {}", settings_store::raw_text(account_id), e.what());
    return std::nullopt;
  }
}

std::vector<Account> list_accounts() {
  try {
    return all_accounts();
  } catch (const std::exception& e) {
    logger()->warn("list_accounts failed: {}", e.what());
    return {};
  }
}

std::int64_t count() {
  try {
    SQLite::Database conn = db::open_db(true);
    SQLite::Statement q(conn, "SELECT COUNT(*) FROM subscriber_accounts");
    return q.executeStep() ? q.getColumn(0).getInt64() : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

const std::vector<std::string>& updatable_fields() {
  // update_account does not consult this list but compares names itself, so a new field needs a
  // branch there as well as an entry here.
  static const std::vector<std::string> names{"password", "down_kbps", "up_kbps", "expires_at",
                                              "status"};
  return names;
}

// Builds assignments and values in step, one placeholder for each bound value. Given down_kbps 512
// and an empty expires_at, the SET part reads "down_kbps = ?, expires_at = ?, updated_at = ?", and
// 512, NULL, the current time and the id are bound at 1 to 4.
bool update_account(const RawValue& account_id, const Fields& fields) {
  std::vector<std::string> assignments;
  // What each assignment binds: nullptr (a cleared expiry) binds NULL.
  using Bound = std::variant<std::nullptr_t, std::int64_t, std::string>;
  std::vector<Bound> values;
  for (const auto& [name, value] : fields) {
    if (name == "password") {
      values.emplace_back(validate_password(value));
    } else if (name == "down_kbps" || name == "up_kbps") {
      values.emplace_back(validate_rate(value));
    } else if (name == "expires_at") {
      const std::optional<std::int64_t> expiry = coerce_expiry(value);
      values.push_back(expiry ? Bound(*expiry) : Bound(nullptr));
    } else if (name == "status") {
      values.emplace_back(validate_status(value));
    } else {
      continue;
    }
    // Only a name that matched a branch above gets here, so no other caller text enters the SQL;
    // ignored names have already left by continue.
    assignments.push_back(name + " = ?");
  }
  // An id that is not a number gives false on this path, because get_by_id swallows the exception
  // that id_of throws below.
  if (assignments.empty()) return get_by_id(account_id).has_value();

  const std::int64_t id = id_of(account_id);
  SQLite::Database conn = db::open_db(false);
  SQLite::Transaction txn(conn);
  SQLite::Statement q(conn, "UPDATE subscriber_accounts SET " + text::join(assignments, ", ") +
                                ", updated_at = ? WHERE id = ?");
  int index = 0;
  // SQLite numbers parameters from 1, hence the increment before use; the time and the id must
  // follow in the order of their placeholders.
  for (const auto& v : values) db::bind_one(q, ++index, v);
  db::bind_one(q, ++index, clock::now_unix());
  db::bind_one(q, ++index, id);
  // SQLite counts the rows matched, even where the new values equal the old, so repeating a status
  // still returns true.
  const int changed = q.exec();
  txn.commit();
  return changed > 0;
}

bool set_status(const RawValue& account_id, const RawValue& status) {
  return update_account(account_id, {{"status", status}});
}

std::optional<bool> delete_account(const RawValue& account_id) {
  try {
    return db::exec("DELETE FROM subscriber_accounts WHERE id = ?", id_of(account_id)) > 0;
  } catch (const std::exception& e) {
    logger()->warn("delete_account({}) failed: {}", settings_store::raw_text(account_id), e.what());
    return std::nullopt;
  }
}

bool is_expired(const Account& account, std::optional<std::int64_t> now) {
  if (!account.expires_at || *account.expires_at == 0) return false;
  // The expiry second itself is already expired: with expires_at 1000 the account holds at 999 and
  // not at 1000.
  return now_or(now) >= *account.expires_at;
}

std::vector<Account> authorizable_accounts(std::optional<std::int64_t> now) {
  // list_accounts turns a failed read into an empty list, so here a failure looks the same as
  // having no accounts.
  return authorizable_among(list_accounts(), now_or(now));
}

AccountsRead read_authorizable_accounts(std::optional<std::int64_t> now) {
  const std::int64_t at = now_or(now);
  try {
    // Calls all_accounts rather than list_accounts so that the exception arrives here and becomes
    // error, with accounts left as none instead of empty.
    return {authorizable_among(all_accounts(), at), ""};
  } catch (const std::exception& e) {
    return {std::nullopt, e.what()};
  }
}

}  // namespace taluvex::subscriber_accounts
