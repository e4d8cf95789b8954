#include "admin/sales/vouchers_page.hpp"

#include <algorithm>

#include "admin/frame/admin.hpp"
#include "admin/frame/page.hpp"
#include "admin/frame/words.hpp"
#include "admin/sales/row_values.hpp"
#include "admin/sales/sales_handlers.hpp"
#include "admin/sales/vouchers_seams.hpp"
#include "common/access/still_active.hpp"
#include "common/access/voucher_life.hpp"
#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "common/base/text.hpp"
#include "common/config/schema.hpp"
#include "common/firewall/conntrack.hpp"
#include "common/firewall/nft.hpp"
#include "common/firewall/tc.hpp"
#include "common/lan/remote_vendos.hpp"
#include "common/web/response.hpp"

namespace taluvex::admin::vouchers {

namespace {

constexpr const char* LIST_SQL =
    "SELECT code, mac, status, source, source_vlan, minutes_total, minutes_used, "
    "validity_minutes, paid_pesos, paid_coins, "
    "datetime(created_at,'unixepoch','localtime') AS created, "
    "datetime(last_seen_at,'unixepoch','localtime') AS last_seen, "
    "datetime(expires_at,'unixepoch','localtime') AS expires FROM vouchers";

nlohmann::json zero_counts() {
  nlohmann::json counts = nlohmann::json::object();
  for (const char* status : VOUCHER_STATUSES) counts[status] = 0;
  counts["all"] = 0;
  return counts;
}

void bind_where(SQLite::Statement& q, const Where& where, int& index) {
  for (const std::string& p : where.params) q.bind(++index, p);
}

// A code as one segment of a path: a code a board made may hold "/", "#", "?" or "%", which
// the row's form actions must carry encoded (form_encode's "+" for a blank is a literal "+"
// in a path, so blanks become "%20").
std::string path_segment(const std::string& code) {
  std::string encoded = web::form_encode(code);
  std::string out;
  for (const char c : encoded) out += c == '+' ? std::string("%20") : std::string(1, c);
  return out;
}

}  // namespace

void init_list_indexes() {
  try {
    SQLite::Database conn = db::open_db(false);
    conn.exec(schema::VOUCHERS_LIST_INDEXES_SQL);
    conn.exec(schema::VOUCHERS_ACTIVE_MAC_INDEX_SQL);
    // Older grant tables gain these columns only when the grant store migrates them.
    if (db::has_column(conn, "guest_grants", "status") &&
        db::has_column(conn, "guest_grants", "mac")) {
      conn.exec(schema::GUEST_GRANTS_ACTIVE_MAC_INDEX_SQL);
    }
  } catch (const std::exception& e) {
    logger()->warn("voucher list indexes init failed: {}", e.what());
  }
  try {
    SQLite::Database conn = db::open_db(false);
    schema::init_voucher_status_counts(conn);
  } catch (const std::exception& e) {
    logger()->warn("voucher status counts init failed: {}", e.what());
  }
}

bool is_status(const std::string& status) {
  return std::any_of(VOUCHER_STATUSES.begin(), VOUCHER_STATUSES.end(),
                     [&](const char* s) { return status == s; });
}

bool is_open(const std::string& status) {
  return status == "pending" || status == "active" || status == "paused";
}

std::string status_filter(const std::optional<std::string>& raw) {
  const std::string status = text::lower(raw.value_or("all"));
  return is_status(status) ? status : "all";
}

std::string search_text(const std::optional<std::string>& raw) {
  return text::cut(text::strip(raw.value_or("")), SEARCH_MAX);
}

std::int64_t offset_of(const std::optional<std::string>& raw) {
  return std::max<std::int64_t>(text::parse_int(raw.value_or("0")).value_or(0), 0);
}

std::string Where::clause() const {
  return conditions.empty() ? "" : " WHERE " + text::join(conditions, " AND ");
}

void add_search(Where& where, const std::string& search) {
  if (search.empty()) return;
  where.conditions.emplace_back("(code LIKE ? || '%' OR mac LIKE '%' || ? || '%')");
  where.params.push_back(search);
  where.params.push_back(search);
}

std::string list_sql(const Where& where) {
  // A batch shares one created_at: the code orders its cards, so paging neither repeats nor
  // skips any. The page's codes come first from the index alone, which holds both keys, so a
  // deep offset skips index entries without reading the rows it passes; then the page's rows
  // by code.
  static const std::string ORDER = " ORDER BY created_at DESC, code DESC";
  return LIST_SQL + std::string(" WHERE code IN (SELECT code FROM vouchers") + where.clause() +
         ORDER + " LIMIT ? OFFSET ?)" + ORDER;
}

namespace {

// Without a search the writes' own counts; a database whose counts could not be made yet is
// counted as with a search.
SQLite::Statement count_statement(SQLite::Database& conn, const Where& search) {
  if (search.conditions.empty()) {
    try {
      return SQLite::Statement(conn, "SELECT status, n FROM voucher_status_counts");
    } catch (const SQLite::Exception& e) {
      logger()->warn("vouchers_page: no kept counts, counting the table: {}", e.what());
    }
  }
  SQLite::Statement count(
      conn, "SELECT status, COUNT(*) AS n FROM vouchers" + search.clause() + " GROUP BY status");
  int index = 0;
  bind_where(count, search, index);
  return count;
}

}  // namespace

void read_list(SQLite::Database& conn, ListView& view) {
  view.counts = zero_counts();
  Where search;
  add_search(search, view.search);
  SQLite::Statement count = count_statement(conn, search);
  int index = 0;
  std::int64_t all = 0;
  while (count.executeStep()) {
    const std::string status = count.getColumn("status").getString();
    const std::int64_t n = count.getColumn("n").getInt64();
    if (is_status(status)) view.counts[status] = n;
    all += n;
    view.counts["all"] = all;
  }
  view.total = view.counts[view.status].get<std::int64_t>();
  // Past the end: the last page, read with its own offset, never a pager on an empty page.
  if (view.offset >= view.total && view.total > 0) {
    view.offset = (view.total - 1) / PAGE_SIZE * PAGE_SIZE;
  }
  Where where;
  if (view.status != "all") {
    where.conditions.emplace_back("status = ?");
    where.params.push_back(view.status);
  }
  add_search(where, view.search);
  SQLite::Statement list(conn, list_sql(where));
  index = 0;
  bind_where(list, where, index);
  list.bind(++index, PAGE_SIZE);
  list.bind(++index, view.offset);
  nlohmann::json rows = nlohmann::json::array();
  while (list.executeStep()) {
    nlohmann::json row = row_values(list);
    const std::string& code = row["code"].get_ref<const std::string&>();
    row["code_path"] = path_segment(code);
    row["source_text"] = words::sale_source(text_of(row["source"]));
    // An expired or revoked voucher has nothing left to end or to add time to.
    row["actionable"] = is_open(row["status"].get_ref<const std::string&>());
    rows.push_back(std::move(row));
  }
  view.rows = std::move(rows);
}

::taluvex::seams::Slot<Seams> installed_seams;

void write_lock_wanted() {
  if (seams().write_lock_wanted) seams().write_lock_wanted();
}

Revoke revoke_in(SQLite::Database& conn, const std::string& code, std::int64_t now) {
  Revoke out;
  write_lock_wanted();
  SQLite::Transaction txn = db::begin_immediate(conn);
  {
    SQLite::Statement q = db::statement(
        conn, "SELECT code, mac, status, client_ip FROM vouchers WHERE code = ?", code);
    if (!q.executeStep()) return out;
    out.mac = q.getColumn("mac").isNull() ? "" : q.getColumn("mac").getString();
    if (!q.getColumn("client_ip").isNull()) {
      out.client_ip = text::strip(q.getColumn("client_ip").getString());
    }
    out.prior_status = q.getColumn("status").getString();
  }
  if (out.prior_status == "expired") {
    out.outcome = RevokeOutcome::already_expired;
    return out;
  }
  if (out.prior_status == "revoked") {
    out.outcome = RevokeOutcome::already_revoked;
    return out;
  }
  if (!voucher_life::revoke(conn, code, now)) {
    throw std::runtime_error("the voucher changed under the write lock");
  }
  out.mac_still_held = still_active::holds_mac(conn, out.mac);
  if (!out.client_ip.empty() && still_active::read_still_active(conn).ips.contains(out.client_ip)) {
    out.client_ip.clear();
  }
  txn.commit();
  out.outcome = RevokeOutcome::revoked;
  return out;
}

}  // namespace taluvex::admin::vouchers

namespace taluvex::admin {

namespace {

namespace vp = vouchers;

web::Response vouchers_page(Call& call) {
  const web::Fields& query = call.request.query;
  vp::ListView view;
  view.status = vp::status_filter(web::field(query, "status"));
  view.search = vp::search_text(web::field(query, "q"));
  view.offset = vp::offset_of(web::field(query, "offset"));
  try {
    SQLite::Database conn = db::open_db(true);
    vp::read_list(conn, view);
  } catch (const std::exception& e) {
    logger()->error("vouchers_page db error: {}", e.what());
  }
  const std::int64_t shown = static_cast<std::int64_t>(view.rows.size());
  nlohmann::json tabs = nlohmann::json::array();
  tabs.push_back({{"value", "all"},
                  {"label", "All"},
                  {"count", view.counts["all"]},
                  {"current", view.status == "all"}});
  for (const char* status : vp::VOUCHER_STATUSES) {
    std::string label(status);
    label[0] = static_cast<char>(label[0] - 'a' + 'A');
    tabs.push_back({{"value", status},
                    {"label", label},
                    {"count", view.counts[status]},
                    {"current", view.status == status}});
  }
  nlohmann::json pager = nullptr;
  if (view.total > 0 && shown > 0) {
    pager = {{"first", view.offset + 1},
             {"last", view.offset + shown},
             {"has_previous", view.offset > 0},
             {"previous", std::max<std::int64_t>(view.offset - vp::PAGE_SIZE, 0)},
             {"has_next", view.offset + vp::PAGE_SIZE < view.total},
             {"next", view.offset + vp::PAGE_SIZE}};
  }
  nlohmann::json own = {{"title", "Vouchers \u2014 Taluvex Admin"},
                        {"current_page", "vouchers"},
                        {"rows", std::move(view.rows)},
                        {"counts", std::move(view.counts)},
                        {"status_filter", view.status},
                        {"search", view.search},
                        {"offset", view.offset},
                        {"page_size", vp::PAGE_SIZE},
                        {"total", view.total},
                        {"tabs", std::move(tabs)},
                        {"pager", std::move(pager)},
                        {"print_status", view.status == "all" ? "" : view.status}};
  return render(call, "vouchers.html",
                page_context(call, messages::Page::vouchers, std::move(own)));
}

// As at an expiry: the mark and the counters the portal gave the address, then its classes,
// each step on its own so that one failure never keeps the others.
void tear_down_shaping(const std::string& ip) {
  try {
    nft::remove_client_marks_and_counters({ip});
  } catch (const std::exception& e) {
    logger()->warn("revoke: the mark and counters of {} stay: {}", ip, e.what());
  }
  try {
    tc::remove_client_class(ip, remote_vendos::vlan_for_ip(ip));
  } catch (const std::exception& e) {
    logger()->warn("revoke: the classes of {} stay: {}", ip, e.what());
  }
}

// The database work holds the gate; the firewall commands run after the commit without it.
web::Response vouchers_revoke(Call& call) {
  const std::string code = text::upper(text::strip(call.fields.text("code")));
  vp::Revoke result;
  try {
    SQLite::Database conn = db::open_db(false);
    result = vp::revoke_in(conn, code, clock::now_unix());
  } catch (const std::exception& e) {
    logger()->error("vouchers_revoke failed: {}", e.what());
    return error(vp::PAGE, "server");
  }
  switch (result.outcome) {
    case vp::RevokeOutcome::not_found:
      return error(vp::PAGE, "not_found");
    case vp::RevokeOutcome::already_expired:
      return error(vp::PAGE, "already_expired");
    case vp::RevokeOutcome::already_revoked:
      return error(vp::PAGE, "already_revoked");
    case vp::RevokeOutcome::revoked:
      break;
  }
  const std::string mac = text::lower(text::strip(result.mac));
  // The device keeps its access when it stays in the authorized set: the owner must know.
  bool left_online = false;
  if (!mac.empty() && result.mac_still_held) {
    logger()->info("voucher {} revoked: {} kept in the authorized set, another session holds it",
                   code, mac);
  } else if (!mac.empty()) {
    const web::GateRelease open(call.gate);
    // A renewal that read the voucher as active before the revoke would put the device back
    // after the removal: the removal waits for its batch.
    const nft::RenewalHold renewals;
    if (!renewals.held()) {
      logger()->warn("revoke of {} without the renewals' lock: {}", code, renewals.error());
    }
    try {
      nft::remove_authorized_mac(mac);
    } catch (const std::exception& e) {
      left_online = true;
      logger()->warn("nft remove failed for {} on revoke of {}: {}", mac, code, e.what());
    }
    if (!left_online) {
      try {
        conntrack::end_device_connections({{mac, result.client_ip}}, "voucher revoked");
      } catch (const std::exception& e) {
        logger()->warn("ending the connections of {} on revoke failed: {}", mac, e.what());
      }
    }
    // Its shaping goes as at an expiry, unless another session holds the address.
    if (!result.client_ip.empty()) tear_down_shaping(result.client_ip);
  }
  logger()->info("voucher {} revoked by admin", code);
  audit_log(call, "voucher.revoke", "voucher", code,
            {{"mac", result.mac.empty() ? audit::Detail(nullptr) : audit::Detail(result.mac)},
             {"prior_status", result.prior_status}});
  return flash(vp::PAGE, left_online ? "revoked_left_online" : "revoked");
}

}  // namespace

void add_voucher_page_handlers(Handlers& handlers) {
  handlers.emplace("vouchers_page", vouchers_page);
  handlers.emplace("vouchers_revoke", vouchers_revoke);
}

}  // namespace taluvex::admin
