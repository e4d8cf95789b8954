// Vouchers the operator issues by hand: one custom voucher (its own code or a drawn one, a
// price that becomes a sale at its first connection) or a batch of 1 to 100 as printable stock
// (no price stored, no sale), printed from the sheet of its codes. Codes are drawn and rows
// inserted under one write lock.
#include <optional>
#include <string>
#include <vector>

#include "admin/frame/admin.hpp"
#include "admin/frame/page.hpp"
#include "admin/sales/form_bounds.hpp"
#include "admin/sales/sales_handlers.hpp"
#include "admin/sales/vouchers_page.hpp"
#include "common/access/voucher.hpp"
#include "common/access/voucher_life.hpp"
#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "common/base/text.hpp"
#include "common/web/response.hpp"

namespace taluvex::admin {

namespace {

namespace vp = vouchers;
namespace fb = form_bounds;

// Shelf lives in minutes, used when the form gives 0: 10080 is 7 days for a custom voucher, 43200
// is 30 days for a batch.
constexpr std::int64_t CUSTOM_SHELF_MINUTES = 10080;
constexpr std::int64_t BATCH_SHELF_MINUTES = 43200;
constexpr std::int64_t BATCH_MAX = 100;

// All three are in minutes and already checked, with the form's zeros replaced by their defaults.
struct Terms {
  std::int64_t minutes;
  std::int64_t validity;
  std::int64_t shelf;
};

// Runs inside the caller's transaction and does not commit. The deadline is in seconds, so the
// shelf life is multiplied by 60: 10080 minutes put it 604800 seconds after now.
void insert_voucher(SQLite::Database& conn, const std::string& code, const Terms& terms,
                    std::int64_t now, const char* source, std::int64_t paid_pesos) {
  voucher_life::issue_by_operator(
      conn, {code, terms.minutes, terms.validity, terms.shelf, now, now + terms.shelf * 60}, source,
      paid_pesos);
}

// The voucher's code, or none when the operator's own code is taken.
std::optional<std::string> issue_custom(const std::string& wanted, const Terms& terms,
                                        std::int64_t paid_pesos) {
  SQLite::Database conn = db::open_db(false);
  // The write lock is taken before the code is looked up or drawn, so no other connection can
  // insert the same code between that step and the insert.
  SQLite::Transaction txn = db::begin_immediate(conn);
  std::string code = wanted;
  if (code.empty()) {
    code = voucher::generate_unique_voucher_code(conn);
  } else if (db::statement(conn, "SELECT 1 FROM vouchers WHERE code = ?", code).executeStep()) {
    // Nothing has been written yet; the transaction is rolled back as it goes out of scope.
    return std::nullopt;
  }
  try {
    insert_voucher(conn, code, terms, clock::now_unix(), "custom", paid_pesos);
  } catch (const SQLite::Exception& e) {
    // A clash on the operator's own code is an ordinary refusal, answered as "code_taken". With a
    // drawn code the operator has nothing to correct, so the exception goes on and becomes the
    // server error.
    if (!wanted.empty() && db::is_unique_violation(e)) return std::nullopt;
    throw;
  }
  txn.commit();
  return code;
}

web::Response vouchers_custom(Call& call) {
  const std::int64_t minutes = call.fields.integer("minutes");
  std::int64_t validity = call.fields.integer("validity_minutes");
  std::int64_t shelf = call.fields.integer("shelf_life_minutes");
  const std::int64_t paid_pesos = call.fields.integer("paid_pesos");
  if (minutes <= 0 || minutes > fb::MAX_MINUTES) return error(vp::PAGE, "invalid_minutes");
  if (validity < 0 || validity > fb::MAX_MINUTES) return error(vp::PAGE, "invalid_validity");
  if (paid_pesos < 0 || paid_pesos > fb::MAX_PESOS) return error(vp::PAGE, "invalid_price");
  // Zero passes the check above and means the validity equals the minutes: 180 minutes with
  // validity 0 gives 180 for both.
  if (validity == 0) validity = minutes;
  if (shelf < 0 || shelf > fb::MAX_MINUTES) return error(vp::PAGE, "invalid_shelf");
  if (shelf == 0) shelf = CUSTOM_SHELF_MINUTES;
  // Upper-cased and stripped just as the extend and revoke handlers do with the code they look up,
  // so a code typed in lower case here is still found there.
  const std::string wanted = text::upper(text::strip(call.fields.text("code")));
  // A blank field is not an error: it skips this check and has a code drawn under the lock.
  if (!wanted.empty() && !voucher::is_valid_custom_code(wanted)) {
    return error(vp::PAGE, "code_invalid");
  }
  std::optional<std::string> code;
  try {
    code = issue_custom(wanted, {minutes, validity, shelf}, paid_pesos);
  } catch (const std::exception& e) {
    logger()->error("vouchers_custom failed: {}", e.what());
    return error(vp::PAGE, "server");
  }
  if (!code) return error(vp::PAGE, "code_taken");
  logger()->info("custom voucher {} issued: \u20b1{}, {} min / {} val (sale records on first use)",
                 *code, paid_pesos, minutes, validity);
  // Reached only after the commit, so the audit entry never names a voucher that was not stored.
  audit_log(call, "voucher.custom", "voucher", *code,
            {{"paid_pesos", paid_pesos}, {"minutes", minutes}, {"validity_minutes", validity}});
  return flash(vp::PAGE, "custom_created", {{"code", *code}});
}

// Every row of the batch or none: one transaction, committed once.
std::vector<std::string> issue_batch(std::int64_t quantity, const Terms& terms, std::int64_t now) {
  std::vector<std::string> codes;
  SQLite::Database conn = db::open_db(false);
  SQLite::Transaction txn = db::begin_immediate(conn);
  for (std::int64_t i = 0; i < quantity; ++i) {
    // Drawn on the connection that holds the open transaction, where the rows inserted so far are
    // already visible, so each draw can take the batch's earlier codes into account.
    codes.push_back(voucher::generate_unique_voucher_code(conn));
    // All rows get the same creation time and deadline, and a paid amount of 0.
    insert_voucher(conn, codes.back(), terms, now, "batch", 0);
  }
  // A failure at any card throws before this point, and the rollback removes the rows already
  // inserted, so no codes are returned for a partial batch.
  txn.commit();
  return codes;
}

web::Response vouchers_batch(Call& call) {
  const std::int64_t quantity = call.fields.integer("quantity");
  const std::int64_t minutes = call.fields.integer("minutes");
  std::int64_t validity = call.fields.integer("validity_minutes");
  std::int64_t shelf = call.fields.integer("shelf_life_minutes");
  // A negative face value counts as none. The value never reaches the voucher rows: it goes only
  // to the log and the printed sheet.
  const std::int64_t face_value = std::max<std::int64_t>(call.fields.integer("face_value_pesos"), 0);
  if (quantity < 1 || quantity > BATCH_MAX) return error(vp::PAGE, "invalid_quantity");
  if (minutes <= 0 || minutes > fb::MAX_MINUTES) return error(vp::PAGE, "invalid_minutes");
  if (validity < 0 || validity > fb::MAX_MINUTES) return error(vp::PAGE, "invalid_validity");
  if (validity == 0) validity = minutes;
  if (shelf < 0 || shelf > fb::MAX_MINUTES) return error(vp::PAGE, "invalid_shelf");
  if (face_value > fb::MAX_PESOS) return error(vp::PAGE, "invalid_price");
  // Replaced only after the range check, so 0 stays a valid entry in the form.
  if (shelf == 0) shelf = BATCH_SHELF_MINUTES;
  const std::int64_t now = clock::now_unix();
  std::vector<std::string> codes;
  try {
    codes = issue_batch(quantity, {minutes, validity, shelf}, now);
  } catch (const std::exception& e) {
    logger()->error("vouchers_batch failed: {}", e.what());
    return error(vp::PAGE, "server");
  }
  logger()->info("voucher batch: {} generated ({} min / {} val, face \u20b1{}) \u2014 inventory, "
                 "no sale",
                 codes.size(), minutes, validity, face_value);
  // The entry's subject is the number of vouchers, such as "25 vouchers", since no single code
  // stands for the batch.
  audit_log(call, "voucher.batch", "voucher", std::to_string(codes.size()) + " vouchers",
            {{"count", codes.size()}, {"minutes", minutes}, {"validity_minutes", validity}});
  // The sheet is a page of its own: reloading it, or going back to it, prints the same codes
  // again and never posts a second batch.
  std::string sheet = "/vouchers/print?codes=" + text::join(codes, ",");
  // Without a face value the parameter is left out rather than sent as 0.
  if (face_value > 0) sheet += "&price=" + std::to_string(face_value);
  return web::see_other(sheet);
}

}  // namespace

// Makes both handlers reachable under their names; the rest of the code above is private to this
// unit.
void add_voucher_issue_handlers(Handlers& handlers) {
  handlers.emplace("vouchers_custom", vouchers_custom);
  handlers.emplace("vouchers_batch", vouchers_batch);
}

}  // namespace taluvex::admin
