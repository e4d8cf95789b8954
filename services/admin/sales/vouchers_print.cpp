/*
 * Answers a request to print vouchers as cards. vouchers_print reads price and format from the
 * query, print_cards selects the vouchers that can still be used, and render_sheet hands the cards
 * to one of two templates. Codes named in the query win over the status and search filter. Both
 * selections share one column list and one usability condition, and card_of turns each row into
 * JSON by column name. A failed read ends in an error answer instead of a sheet.
 */
#include "admin/sales/vouchers_print.hpp"

#include <algorithm>
#include <ctime>

#include "admin/frame/admin.hpp"
#include "admin/frame/page.hpp"
#include "admin/sales/row_values.hpp"
#include "admin/sales/sales_handlers.hpp"
#include "admin/sales/vouchers_page.hpp"
#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "common/base/text.hpp"
#include "common/config/settings_store.hpp"

namespace taluvex::admin::vouchers {

namespace {

// card_of looks up expires_at, first_used_at, minutes_total and minutes_used by name, so a column
// dropped or renamed here breaks the cards.
constexpr const char* PRINT_SQL =
    "SELECT code, minutes_total, validity_minutes, expires_at, first_used_at, minutes_used "
    "FROM vouchers";

// A card sells time: a voucher that can no longer be used (revoked, expired, its minutes or
// its deadline gone, whether or not the session daemon has marked it yet) gets none.
std::string usable_at(std::int64_t now) {
  // now is an integer written straight into the text, so this condition adds no placeholder and
  // shifts no bind index. The comparison is strict: expires_at equal to now is out, and a null
  // expires_at matches nothing.
  return "status NOT IN ('expired', 'revoked') AND minutes_used < minutes_total AND "
         "expires_at > " +
         std::to_string(now);
}

// A card of a stored voucher: its columns, and the deadline to first connect while it has
// never been connected; once connected, the minutes it has left and its deadline instead.
nlohmann::json card_of(const SQLite::Statement& q) {
  nlohmann::json card = row_values(q);
  const SQLite::Column expires = q.getColumn("expires_at");
  const bool unused = q.getColumn("first_used_at").isNull();
  // A null or zero expires_at counts as no deadline and leaves use_by null.
  card["use_by"] = unused && !expires.isNull() && expires.getInt64() != 0
                       ? nlohmann::json(use_by_text(expires.getInt64()))
                       : nlohmann::json(nullptr);
  card["used"] = !unused;
  if (!unused) {
    // With 600 minutes sold and 150 used this gives 450; usable_at has already kept out rows where
    // the difference would be zero or less.
    card["minutes_left"] =
        q.getColumn("minutes_total").getInt64() - q.getColumn("minutes_used").getInt64();
    card["valid_until"] = use_by_text(expires.getInt64());
  }
  return card;
}

nlohmann::json read_cards(SQLite::Statement& q) {
  // Starts as an array because a default json value is null, and zero rows must still give an
  // empty list.
  nlohmann::json cards = nlohmann::json::array();
  while (q.executeStep()) cards.push_back(card_of(q));
  return cards;
}

}  // namespace

std::string use_by_text(std::int64_t unix_seconds) {
  const std::time_t t = unix_seconds;
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return "";
  // The month's name does not follow a locale: the admin never sets one, so this is C's.
  char out[64];
  const std::size_t n = std::strftime(out, sizeof out, "%b %d, %Y %I:%M %p", &local);
  return std::string(out, n);
}

std::vector<std::string> wanted_codes(const std::string& codes) {
  std::vector<std::string> wanted;
  for (const std::string& piece : text::split(codes, ',')) {
    std::string code = text::upper(text::strip(piece));
    // " ab12, ,AB12,cd34" becomes AB12, CD34: the comparison comes after upper-casing, so
    // spellings that differ only in case count once.
    if (code.empty() || std::find(wanted.begin(), wanted.end(), code) != wanted.end()) continue;
    wanted.push_back(std::move(code));
    if (wanted.size() == PRINT_CODES_MAX) break;
  }
  return wanted;
}

nlohmann::json print_cards(const web::Fields& query) {
  const std::int64_t now = clock::now_unix();
  SQLite::Database conn = db::open_db(true);
  const std::string codes(text::strip(web::field(query, "codes").value_or("")));
  if (!codes.empty()) {
    const std::vector<std::string> wanted = wanted_codes(codes);
    // Input such as "," is not empty yet holds no code. It gets no cards here; going on to the
    // filter would print vouchers nobody named.
    if (wanted.empty()) return nlohmann::json::array();
    const std::vector<std::string> marks(wanted.size(), "?");
    // Three codes give "?,?,?": only the marks enter the SQL text, and the codes themselves are
    // bound below, counting from 1.
    SQLite::Statement q(conn, std::string(PRINT_SQL) + " WHERE code IN (" +
                                  text::join(marks, ",") + ") AND " + usable_at(now) +
                                  " ORDER BY created_at DESC, code DESC");
    int index = 0;
    for (const std::string& code : wanted) q.bind(++index, code);
    return read_cards(q);
  }
  Where where;
  where.conditions.push_back(usable_at(now));
  const std::string status = text::lower(web::field(query, "status").value_or(""));
  if (is_status(status)) {
    where.conditions.emplace_back("status = ?");
    where.params.push_back(status);
  }
  add_search(where, search_text(web::field(query, "q")));
  SQLite::Statement q(conn, std::string(PRINT_SQL) + where.clause() +
                                " ORDER BY created_at DESC, code DESC LIMIT ?");
  // Binds follow the order of the marks in the text: the filter's parameters first, then the
  // limit, whose mark stands last.
  int index = 0;
  for (const std::string& p : where.params) q.bind(++index, p);
  q.bind(++index, PRINT_FILTER_MAX);
  return read_cards(q);
}

web::Response render_sheet(const Call& call, bool thermal, nlohmann::json cards,
                           std::int64_t face_value) {
  nlohmann::json own = {{"title", "Print Vouchers"},
                        {"vouchers", std::move(cards)},
                        {"business_name", settings_store::text("portal_business_name")},
                        {"face_value", face_value},
                        {"show_face_value", face_value > 0}};
  return render(call, thermal ? "vouchers-thermal.html" : "vouchers-print.html",
                page_context(call, std::move(own)));
}

}  // namespace taluvex::admin::vouchers

namespace taluvex::admin {

namespace {

namespace vp = vouchers;

web::Response vouchers_print(Call& call) {
  const web::Fields& query = call.request.query;
  // A missing or unparsable price becomes 0 and a negative one is raised to 0, which makes
  // render_sheet set show_face_value to false.
  const std::int64_t face_value = std::max<std::int64_t>(
      text::parse_int(web::field(query, "price").value_or("0")).value_or(0), 0);
  const bool thermal = text::lower(web::field(query, "format").value_or("")) == "thermal";
  nlohmann::json cards;
  try {
    cards = vp::print_cards(query);
  } catch (const std::exception& e) {
    // An empty sheet would pass for a batch with nothing in it.
    logger()->error("vouchers_print db error: {}", e.what());
    return error(vp::PAGE, "server");
  }
  return vp::render_sheet(call, thermal, std::move(cards), face_value);
}

}  // namespace

void add_voucher_print_handlers(Handlers& handlers) {
  handlers.emplace("vouchers_print", vouchers_print);
}

}  // namespace taluvex::admin
