// The rate table's editor: what a number of coins buys. The coin amount is unique and never
// changes; locked rates (the seeded base rate) can be edited but never switched off or
// deleted. Only a box with its own coin slot (the vendo role) edits it.
#include <optional>
#include <string>

#include "admin/frame/admin.hpp"
#include "admin/frame/page.hpp"
#include "admin/sales/form_bounds.hpp"
#include "admin/sales/row_values.hpp"
#include "admin/sales/sales_handlers.hpp"
#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "common/base/text.hpp"
#include "common/config/settings_store.hpp"

namespace taluvex::admin {

namespace {

namespace fb = form_bounds;

constexpr const char* PAGE = "/rates";
constexpr const char* TITLE = "SBC Device Rates \u2014 Taluvex Admin";

// Errors of the add form carry src=add beside the key, which tells them from the edit, toggle and
// delete errors sent to the same page.
web::Response add_error(std::string_view key) { return error(PAGE, key, {{"src", "add"}}); }

// Without the vendo role the page is still rendered, but with an empty table and not_applicable
// set, and the database is not opened. The handlers that write redirect here instead, before they
// read a field.
web::Response rates_page(Call& call) {
  if (!settings_store::is_vendo()) {
    return render(call, "rates.html",
                  page_context(call, {{"title", TITLE},
                                      {"current_page", "rates"},
                                      {"rates", nlohmann::json::array()},
                                      {"not_applicable", true},
                                      {"device_role", settings_store::device_role()}}));
  }
  nlohmann::json rows = nlohmann::json::array();
  try {
    SQLite::Database conn = db::open_db(true);
    SQLite::Statement q(conn,
                        "SELECT id, coins, minutes, validity_minutes, name, active, locked "
                        "FROM rates ORDER BY coins ASC");
    // The rows gather in a local array that replaces `rows` only after the last step. A failure
    // midway therefore shows an empty table rather than part of one that looks complete.
    nlohmann::json read = nlohmann::json::array();
    while (q.executeStep()) {
      nlohmann::json row = row_values(q);
      // For the markup's sections: a stored 0 is text to the template, and text is true.
      row["is_active"] = q.getColumn("active").getInt64() != 0;
      row["is_locked"] = q.getColumn("locked").getInt64() != 0;
      read.push_back(std::move(row));
    }
    rows = std::move(read);
  } catch (const std::exception& e) {
    logger()->error("rates_page db error: {}", e.what());
  }
  return render(call, "rates.html",
                page_context(call, messages::Page::rates,
                             {{"title", TITLE}, {"current_page", "rates"}, {"rates", std::move(rows)}}));
}

// The new rate's id; none when the coin amount has a rate already.
std::optional<std::int64_t> insert_rate(std::int64_t coins, std::int64_t minutes,
                                        std::int64_t validity, const std::string& name) {
  SQLite::Database conn = db::open_db(false);
  // The write lock is taken before the SELECT, so no other connection can add the same coin amount
  // between the check and the INSERT. A return or a throw before commit() rolls the transaction
  // back when txn goes out of scope.
  SQLite::Transaction txn = db::begin_immediate(conn);
  if (db::statement(conn, "SELECT id FROM rates WHERE coins = ?", coins).executeStep()) {
    return std::nullopt;
  }
  const std::int64_t now = clock::now_unix();
  try {
    db::statement(conn,
                  "INSERT INTO rates(coins, minutes, validity_minutes, name, active, locked, "
                  "created_at, updated_at) VALUES (?, ?, ?, ?, 1, 0, ?, ?)",
                  coins, minutes, validity, name, now, now)
        .exec();
  } catch (const SQLite::Exception& e) {
    // A clash on the unique coin amount gives the same answer as the check above. Any other
    // database error goes on to rates_add, which logs it and answers "server".
    if (db::is_unique_violation(e)) return std::nullopt;
    throw;
  }
  // SQLite keeps the last rowid per connection, so it has to be read from the connection that ran
  // the INSERT.
  const std::int64_t id = conn.getLastInsertRowid();
  txn.commit();
  return id;
}

// The checks run in a fixed order and the first that fails names the error, so a form with several
// wrong fields reports one at a time. Nothing is written or audited until they have passed.
web::Response rates_add(Call& call) {
  if (!settings_store::is_vendo()) return web::see_other(PAGE);
  const std::int64_t coins = call.fields.integer("coins");
  const std::int64_t minutes = call.fields.integer("minutes");
  const std::int64_t validity = call.fields.integer("validity_minutes");
  const std::string name(text::strip(call.fields.text("name")));
  if (coins <= 0 || coins > fb::MAX_RATE_COINS) return add_error("invalid_coins");
  // MAX_MINUTES is 3653 * 1440 = 5260320: that many minutes pass, 5260321 are refused. A rate has
  // to buy some time, so 0 is refused too.
  if (minutes <= 0 || minutes > fb::MAX_MINUTES) return add_error("invalid_minutes");
  // Unlike the minutes, a validity of 0 is accepted.
  if (validity < 0 || validity > fb::MAX_MINUTES) return add_error("invalid_validity");
  // The name was stripped when it was read, so one made of spaces alone counts as missing.
  if (name.empty()) return add_error("name_required");
  std::optional<std::int64_t> id;
  try {
    id = insert_rate(coins, minutes, validity, name);
  } catch (const std::exception& e) {
    logger()->error("rate add failed: {}", e.what());
    return add_error("server");
  }
  // Database errors have returned already, so an empty id here means that the coin amount is
  // taken.
  if (!id) return add_error("duplicate");
  // The name is typed text, so its control characters are escaped for the log line. The audit
  // entry below gets the name as it was stored.
  logger()->info("rate added: \u20b1{} = {} min / {} val ({})", coins, minutes, validity,
                 text::escape_controls(name));
  audit_log(call, "rate.add", "rate", *id,
            {{"coins", coins}, {"minutes", minutes}, {"validity_minutes", validity}, {"name", name}});
  return flash(PAGE, "added");
}

// Edits a rate in one UPDATE, which needs no transaction of its own. The coin amount is not read
// from the form, which is how it stays fixed, and `locked` is not looked at, as locked rates may
// be edited. The limits are those of rates_add.
web::Response rates_edit(Call& call) {
  if (!settings_store::is_vendo()) return web::see_other(PAGE);
  const std::int64_t rate_id = call.fields.integer("rate_id");
  const std::int64_t minutes = call.fields.integer("minutes");
  const std::int64_t validity = call.fields.integer("validity_minutes");
  const std::string name(text::strip(call.fields.text("name")));
  if (minutes <= 0 || minutes > fb::MAX_MINUTES) return error(PAGE, "invalid_minutes");
  if (validity < 0 || validity > fb::MAX_MINUTES) return error(PAGE, "invalid_validity");
  if (name.empty()) return error(PAGE, "name_required");
  int updated = 0;
  try {
    updated = db::exec(
        "UPDATE rates SET minutes = ?, validity_minutes = ?, name = ?, updated_at = ? WHERE id = ?",
        minutes, validity, name, clock::now_unix(), rate_id);
  } catch (const std::exception& e) {
    logger()->error("rate edit failed: {}", e.what());
    return error(PAGE, "server");
  }
  // SQLite counts a matched row as updated even when its values stay the same, so saving an
  // unchanged form is still a success and 0 means that no rate has this id.
  if (updated == 0) return error(PAGE, "not_found");
  logger()->info("rate {} updated", rate_id);
  audit_log(call, "rate.edit", "rate", rate_id,
            {{"minutes", minutes}, {"validity_minutes", validity}, {"name", name}});
  return flash(PAGE, "updated");
}

// What toggle and delete need to know of a rate before they change it. The default values stand
// for "no such rate".
struct Found {
  bool exists = false;
  bool locked = false;
  std::int64_t active = 0;
  std::int64_t coins = 0;
  std::string name;
};

// Works on the caller's connection, so that the read belongs to the caller's transaction and the
// row cannot change before the write that follows.
Found read_rate(SQLite::Database& conn, std::int64_t rate_id) {
  SQLite::Statement q =
      db::statement(conn, "SELECT active, locked, coins, name FROM rates WHERE id = ?", rate_id);
  if (!q.executeStep()) return {};
  return {true, q.getColumn("locked").getInt64() != 0, q.getColumn("active").getInt64(),
          q.getColumn("coins").getInt64(), q.getColumn("name").getString()};
}

// Flips the stored value rather than taking the wanted one from the form. Because reading and
// writing share one transaction, two toggles at once run one after the other: the first turns 1
// into 0, the second reads 0 and writes 1.
web::Response rates_toggle(Call& call) {
  if (!settings_store::is_vendo()) return web::see_other(PAGE);
  const std::int64_t rate_id = call.fields.integer("rate_id");
  Found rate;
  std::int64_t new_active = 0;
  try {
    SQLite::Database conn = db::open_db(false);
    SQLite::Transaction txn = db::begin_immediate(conn);
    rate = read_rate(conn, rate_id);
    // For a missing or locked rate nothing is written and the transaction ends without a commit.
    // The answer for either case is chosen after the try block from what was read.
    if (rate.exists && !rate.locked) {
      // Any stored value other than 0 counts as active and becomes 0.
      new_active = rate.active != 0 ? 0 : 1;
      db::statement(conn, "UPDATE rates SET active = ?, updated_at = ? WHERE id = ?", new_active,
                    clock::now_unix(), rate_id)
          .exec();
      txn.commit();
    }
  } catch (const std::exception& e) {
    logger()->error("rate toggle failed: {}", e.what());
    return error(PAGE, "server");
  }
  if (!rate.exists) return error(PAGE, "not_found");
  if (rate.locked) return error(PAGE, "locked_rate");
  logger()->info("rate {} toggled to active={}", rate_id, new_active);
  audit_log(call, "rate.toggle", "rate", rate_id, {{"active", new_active != 0}});
  return flash(PAGE, "toggled");
}

// Follows the same steps as rates_toggle. The row is read before it is deleted, so the log and the
// audit entry can still tell the coins and the name of a rate that is gone.
web::Response rates_delete(Call& call) {
  if (!settings_store::is_vendo()) return web::see_other(PAGE);
  const std::int64_t rate_id = call.fields.integer("rate_id");
  Found rate;
  try {
    SQLite::Database conn = db::open_db(false);
    SQLite::Transaction txn = db::begin_immediate(conn);
    rate = read_rate(conn, rate_id);
    if (rate.exists && !rate.locked) {
      db::statement(conn, "DELETE FROM rates WHERE id = ?", rate_id).exec();
      txn.commit();
    }
  } catch (const std::exception& e) {
    logger()->error("rate delete failed: {}", e.what());
    return error(PAGE, "server");
  }
  if (!rate.exists) return error(PAGE, "not_found");
  if (rate.locked) return error(PAGE, "locked_rate");
  logger()->info("rate {} (\u20b1{}) deleted", rate_id, rate.coins);
  audit_log(call, "rate.delete", "rate", rate_id, {{"coins", rate.coins}, {"name", rate.name}});
  return flash(PAGE, "deleted");
}

}  // namespace

// The handlers are local to this file, so other code reaches them through the names registered
// here.
void add_rate_handlers(Handlers& handlers) {
  handlers.emplace("rates_page", rates_page);
  handlers.emplace("rates_add", rates_add);
  handlers.emplace("rates_edit", rates_edit);
  handlers.emplace("rates_toggle", rates_toggle);
  handlers.emplace("rates_delete", rates_delete);
}

}  // namespace taluvex::admin
