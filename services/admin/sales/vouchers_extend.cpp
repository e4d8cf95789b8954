/*
 * Adds minutes and validity to an open voucher from the operator's form and, when a price was
 * paid, books the sale. The handler checks the form and obtains the sale identifier before any
 * lock is taken. One immediate transaction then reads the row, refuses it or computes its new
 * values, and writes voucher and sale together. The arithmetic sits apart in a function that
 * touches neither database nor clock. Refusals come back as error keys for the page, while
 * failures are thrown and end as the general server error.
 */
#include "admin/sales/vouchers_extend.hpp"

#include <algorithm>
#include <string>

#include "admin/frame/admin.hpp"
#include "admin/frame/page.hpp"
#include "admin/sales/form_bounds.hpp"
#include "admin/sales/sales_handlers.hpp"
#include "admin/sales/vouchers_page.hpp"
#include "admin/sales/vouchers_seams.hpp"
#include "common/access/voucher_life.hpp"
#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "common/base/text.hpp"
#include "common/records/sale_records.hpp"

namespace taluvex::admin::vouchers {

Extended extend(const ExtendRow& row, std::int64_t minutes, std::int64_t validity,
                std::int64_t paid_pesos, std::int64_t now) {
  Extended out{row.minutes_total + minutes, row.validity_minutes + validity, row.expires_at,
               paid_pesos > 0 ? row.paid_pesos + paid_pesos : row.paid_pesos};
  // Without a first use the minutes, validity and price still grow, but the deadline stays as it
  // was.
  if (!row.first_used_at) return out;
  out.expires_at = row.expires_at + validity * 60;
  // Clamped at 0, so a voucher used beyond its new total doesn't pull the deadline below now.
  const std::int64_t remaining = std::max<std::int64_t>(out.minutes_total - row.minutes_used, 0);
  if (out.expires_at - now < remaining * 60) {
    out.expires_at = now + remaining * 60;
    // Adding 59 before dividing rounds up. With first use at 1000, now 10010 and 30 minutes left,
    // a deadline of 9000 becomes 11810, and 10810 seconds give 181 minutes, not 180.
    out.validity_minutes = (out.expires_at - *row.first_used_at + 59) / 60;
  }
  return out;
}

}  // namespace taluvex::admin::vouchers

namespace taluvex::admin {

namespace {

namespace vp = vouchers;
namespace fb = form_bounds;

constexpr const char* READ_SQL =
    "SELECT minutes_total, minutes_used, validity_minutes, created_at, first_used_at, "
    "expires_at, status, paid_pesos FROM vouchers WHERE code = ?";

struct Form {
  std::int64_t minutes;
  std::int64_t validity;
  std::int64_t paid_pesos;
  // The minutes_total the page showed; a post made from an older view is refused.
  std::optional<std::int64_t> seen_minutes_total;
  // Set when the field was sent but is not a number, which is refused; a field left out or blank
  // skips the comparison altogether.
  bool seen_unreadable;
};

// The error key of a refusal, none after the commit of the update and its sale.
std::optional<std::string> extend_in(const std::string& code, const Form& form,
                                     const std::optional<std::string>& tlx_id, std::int64_t now) {
  SQLite::Database conn = db::open_db(false);
  vp::write_lock_wanted();
  SQLite::Transaction txn = db::begin_immediate(conn);
  vp::ExtendRow row;
  std::string status;
  {
    SQLite::Statement q = db::statement(conn, READ_SQL, code);
    // Leaving before the commit rolls the transaction back, here and at the refusals below.
    if (!q.executeStep()) return "extend_not_found";
    status = q.getColumn("status").getString();
    row = {q.getColumn("minutes_total").getInt64(), q.getColumn("minutes_used").getInt64(),
           q.getColumn("validity_minutes").getInt64(), db::optional_int(q.getColumn("first_used_at")),
           q.getColumn("expires_at").getInt64(), q.getColumn("paid_pesos").getInt64()};
  }
  if (!vp::is_open(status)) return "extend_bad_status";
  // Since each extension adds at least one minute, posting the same form twice fails here: if the
  // page showed 60 and the first post made it 90, the second still says 60.
  if (form.seen_unreadable ||
      (form.seen_minutes_total && *form.seen_minutes_total != row.minutes_total)) {
    return "extend_changed";
  }
  const vp::Extended next = vp::extend(row, form.minutes, form.validity, form.paid_pesos, now);
  if (!voucher_life::extend_by_operator(
          conn, code, status,
          {next.minutes_total, next.validity_minutes, next.expires_at, next.paid_pesos, 0})) {
    throw std::runtime_error("the voucher changed under the write lock");
  }
  // Booked inside the voucher's transaction, so the paid total and the sale are stored together or
  // not at all.
  if (form.paid_pesos > 0) {
    sale_records::append_in(conn, {code, form.paid_pesos, form.minutes, "extend", now},
                            tlx_id.value_or(sale_records::PENDING_TLX_ID));
  }
  txn.commit();
  return std::nullopt;
}

web::Response vouchers_extend(Call& call) {
  const std::string code = text::upper(text::strip(call.fields.text("code")));
  Form form{call.fields.integer("minutes"), call.fields.integer("validity_minutes"),
            call.fields.integer("paid_pesos"), std::nullopt, false};
  if (form.minutes <= 0 || form.minutes > fb::MAX_MINUTES) {
    return error(vp::PAGE, "invalid_minutes");
  }
  if (form.validity < 0 || form.validity > fb::MAX_MINUTES) {
    return error(vp::PAGE, "invalid_validity");
  }
  if (form.paid_pesos < 0 || form.paid_pesos > fb::MAX_PESOS) {
    return error(vp::PAGE, "invalid_price");
  }
  // Must follow the range check, which lets 0 through as "same as the minutes": 120 minutes with
  // validity 0 adds 120 to both.
  if (form.validity == 0) form.validity = form.minutes;
  const std::string seen(text::strip(web::field(call.request.form, "seen_minutes_total").value_or("")));
  if (!seen.empty()) {
    form.seen_minutes_total = text::parse_int(seen);
    form.seen_unreadable = !form.seen_minutes_total;
  }
  const std::int64_t now = clock::now_unix();
  std::optional<std::string> refused;
  // Read before the write lock is taken: the identifier may have to be made and stored. A
  // sale made while it cannot be had is kept without it, as the portal's are, and filed
  // under it later.
  const std::optional<std::string> tlx_id =
      form.paid_pesos > 0 ? sale_records::identifier_for_sale() : std::nullopt;
  try {
    refused = extend_in(code, form, tlx_id, now);
  } catch (const std::exception& e) {
    logger()->error("vouchers_extend failed: {}", e.what());
    return error(vp::PAGE, "server");
  }
  if (refused) return error(vp::PAGE, *refused);
  logger()->info("admin extend {}: +{} min / +{} val / \u20b1{}", code, form.minutes,
                 form.validity, form.paid_pesos);
  audit_log(call, "voucher.extend", "voucher", code,
            {{"minutes", form.minutes},
             {"validity_minutes", form.validity},
             {"paid_pesos", form.paid_pesos}});
  // True only for a paid extension booked without an identifier; a free one never asks for it and
  // gets the plain message.
  const bool sale_kept = form.paid_pesos > 0 && !tlx_id;
  return flash(vp::PAGE, sale_kept ? "extended_sale_kept" : "extended", {{"code", code}});
}

}  // namespace

void add_voucher_extend_handlers(Handlers& handlers) {
  handlers.emplace("vouchers_extend", vouchers_extend);
}

}  // namespace taluvex::admin
