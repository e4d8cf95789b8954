/*
 * Gathers the landing page's figures into one JSON record, renders the page from it, and answers
 * the JSON requests for traffic history and business statistics. load_dashboard_data puts zeros in
 * the record, overwrites them from the database inside one try block, then adds the host,
 * sub-vendo, collision and clock parts outside that block, so a database failure still leaves a
 * complete set of keys. dashboard_page adds display words to the record and then moves it into the
 * template context. add_dashboard_handlers enters the three handlers in the table by name.
 */
#include "admin/dashboard/dashboard.hpp"

#include <exception>
#include <string>
#include <utility>

#include "admin/dashboard/business_stats.hpp"
#include "admin/dashboard/health.hpp"
#include "admin/dashboard/host_metrics.hpp"
#include "admin/frame/admin.hpp"
#include "admin/frame/page.hpp"
#include "admin/frame/wan_lan_collision.hpp"
#include "admin/frame/wizard_state.hpp"
#include "admin/frame/words.hpp"
#include "admin/sales/sale_time.hpp"
#include "common/base/db.hpp"
#include "common/base/text.hpp"
#include "common/config/settings_store.hpp"
#include "common/config/time_sync.hpp"
#include "common/lan/remote_vendos.hpp"
#include "common/records/traffic_archive.hpp"

namespace taluvex::admin::dashboard {

namespace {

// Keeps SQL NULL and integers as their JSON kinds and turns anything else into text, so a
// floating-point column would arrive in the template as a string.
nlohmann::ordered_json column_value(const SQLite::Column& column) {
  if (column.isNull()) return nullptr;
  if (column.isInteger()) return column.getInt64();
  return column.getString();
}

}  // namespace

// SUM over no rows is NULL in SQL, so COALESCE turns a day without sales into 0 and the caller can
// read an integer.
const std::string SOLD_SINCE_SQL =
    "SELECT COALESCE(SUM(sales), 0), COALESCE(SUM(pesos), 0) FROM (" + payments_sql("") + ")";
// COUNT(*) is 0 on an empty table but SUM is NULL there, hence the COALESCE on the second column
// alone. Vouchers whose sale time comes out NULL are left out of both figures.
const std::string SOLD_EVER_SQL =
    std::string("SELECT COUNT(*), COALESCE(SUM(paid_pesos), 0) FROM vouchers WHERE ") +
    SALE_TS_SQL + " IS NOT NULL";

nlohmann::ordered_json load_dashboard_data() {
  nlohmann::ordered_json data;
  // Set before the database is touched: the keys then exist, in this order, whatever fails below,
  // and the page can read the counts as integers.
  data["sales_today_count"] = 0;
  data["sales_today_pesos"] = 0;
  data["sales_lifetime_count"] = 0;
  data["sales_lifetime_pesos"] = 0;
  data["active_sessions"] = 0;
  data["paused_sessions"] = 0;
  data["recent"] = nlohmann::ordered_json::array();
  data["system"] = nlohmann::ordered_json::object();

  // One try block covers the queries, which run in order. If the paused count throws, for example,
  // the sales and active figures already stored stay, paused_sessions remains 0 and recent remains
  // an empty array.
  try {
    SQLite::Database conn = db::open_db(true);
    const std::int64_t midnight = midnight_today_unix();
    SQLite::Statement today = db::statement(conn, SOLD_SINCE_SQL, midnight, midnight);
    if (today.executeStep()) {
      data["sales_today_count"] = today.getColumn(0).getInt64();
      data["sales_today_pesos"] = today.getColumn(1).getInt64();
    }
    SQLite::Statement lifetime(conn, SOLD_EVER_SQL);
    if (lifetime.executeStep()) {
      data["sales_lifetime_count"] = lifetime.getColumn(0).getInt64();
      data["sales_lifetime_pesos"] = lifetime.getColumn(1).getInt64();
    }
    SQLite::Statement active(conn, "SELECT COUNT(*) FROM vouchers WHERE status='active'");
    if (active.executeStep()) data["active_sessions"] = active.getColumn(0).getInt64();
    SQLite::Statement paused(conn, "SELECT COUNT(*) FROM vouchers WHERE status='paused'");
    if (paused.executeStep()) data["paused_sessions"] = paused.getColumn(0).getInt64();
    // The limit is joined into the text from a compile-time constant, so no request value reaches
    // the SQL. SQLite formats created_at in the host's local time, and the alias created becomes
    // the key in the row.
    SQLite::Statement recent(
        conn,
        "SELECT code, mac, status, minutes_total, paid_pesos, paid_coins, "
        "datetime(created_at,'unixepoch','localtime') AS created FROM vouchers "
        "ORDER BY created_at DESC LIMIT " +
            std::to_string(RECENT_VOUCHERS));
    // Collected apart and moved into the record after the last row: a failure halfway leaves
    // recent empty instead of partly filled.
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    while (recent.executeStep()) {
      nlohmann::ordered_json row;
      for (int i = 0; i < recent.getColumnCount(); ++i) {
        row[recent.getColumnName(i)] = column_value(recent.getColumn(i));
      }
      rows.push_back(std::move(row));
    }
    data["recent"] = std::move(rows);
  } catch (const std::exception& e) {
    logger()->warn("dashboard data load failed: {}", e.what());
  }

  nlohmann::ordered_json system;
  system["uptime"] = host_metrics::fmt_duration_short(host_metrics::read_uptime_seconds());
  // Held in a named variable because items() refers to the object it was called on; calling it on
  // a temporary in the loop header would leave the loop reading a destroyed object.
  const nlohmann::ordered_json health = health::to_json(health::system_health());
  for (const auto& [key, value] : health.items()) {
    system[key] = value;
  }
  data["system"] = std::move(system);

  // Has its own try block, so an unreadable list of sub-vendos shows as 0 and the parts after it
  // are still filled in.
  std::int64_t segments = 0;
  try {
    segments = static_cast<std::int64_t>(remote_vendos::list_all().size());
  } catch (const std::exception&) {
    segments = 0;
  }
  data["sub_vendo_count"] = segments;
  data["wan_collision"] = to_json(wan_lan_collision());
  data["clock"] = health::to_json(time_sync::read_clock_status());
  // When it cannot be told whether the password is the shipped one, the record says false, the
  // same as for a password that was changed.
  data["rosapi_pass_shipped"] = settings_store::rosapi_password_is_shipped().value_or(false);
  return data;
}

}  // namespace taluvex::admin::dashboard

namespace taluvex::admin {

namespace {

// Until the setup wizard is completed the page redirects to it, before any figure is read. The
// ordered record is converted to plain nlohmann::json here, which sorts its keys by name; the
// template therefore has to look values up by key.
web::Response dashboard_page(Call& call) {
  if (!wizard_completed()) return web::redirect("/wizard");
  nlohmann::json data = dashboard::load_dashboard_data();
  // Iterates by reference so that paid_text lands in the record itself.
  for (nlohmann::json& row : data["recent"]) {
    row["paid_text"] = words::paid(row.value("paid_pesos", std::int64_t{0}),
                                   row.value("paid_coins", std::int64_t{0}));
  }
  const auto sold = [&data](const char* key) {
    return text::noun_for(data[key].get<std::int64_t>(), "voucher", "vouchers");
  };
  // Worked out before the context is built, because data is moved into the context below and the
  // lambda reads its counts through a reference.
  nlohmann::json nouns{{"sales_today", sold("sales_today_count")},
                       {"sales_lifetime", sold("sales_lifetime_count")}};
  nlohmann::json context{{"title", "Dashboard \u2014 Taluvex Admin"},
                         {"current_page", "dashboard"},
                         {"setup_done", web::field(call.request.query, "flash") == "wizard_done"},
                         {"data", std::move(data)},
                         {"nouns", std::move(nouns)}};
  return render(call, "dashboard.html", page_context(call, std::move(context)));
}

// The range query value as it came (the row's default when missing).
web::Response api_history(Call& call) {
  return web::json({200, traffic_archive::query(call.fields.text("range"))});
}

web::Response api_stats(Call& call) {
  return web::json({200, business_stats::get_business_stats(call.fields.text("range"))});
}

}  // namespace

void add_dashboard_handlers(Handlers& handlers) {
  handlers.emplace("dashboard", dashboard_page);
  handlers.emplace("api_history", api_history);
  handlers.emplace("api_stats", api_stats);
}

}  // namespace taluvex::admin
