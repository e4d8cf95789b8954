/*
 * Builds the SQL text that turns vouchers and their extension records into payments, creates the
 * two indexes for that text, and finds today's local midnight. One relation takes the extensions'
 * sums off the voucher's totals and the other gives those extensions back as rows, so their union
 * counts no peso twice. Callers bind the start time before the condition's values, once for each
 * relation.
 */
#include "admin/sales/sale_time.hpp"

#include <ctime>
#include <stdexcept>
#include <string>

#include "admin/frame/admin.hpp"
#include "common/base/clock.hpp"
#include "common/base/db.hpp"

namespace taluvex::admin {

void init_sale_ts_index() {
  // Each index has its own try block and connection, so a failure with the first does not keep the
  // second from being made.
  try {
    SQLite::Database conn = db::open_db(false);
    conn.exec(SALE_TS_INDEX_SQL);
  } catch (const std::exception& e) {
    logger()->warn("idx_vouchers_sale_ts init failed: {}", e.what());
  }
  try {
    SQLite::Database conn = db::open_db(false);
    conn.exec(EXTENDS_INDEX_SQL);
  } catch (const std::exception& e) {
    logger()->warn("idx_sale_records_extends init failed: {}", e.what());
  }
}

std::string first_sales_sql(const std::string& condition) {
  const std::string ts(SALE_TS_SQL);
  // SUM over no rows is NULL and would make the whole difference NULL, hence the COALESCE. A
  // voucher with 50 pesos in total and extensions of 10 and 5 leaves 35 for its first sale.
  const auto extended = [](const char* column) {
    return std::string("(SELECT COALESCE(SUM(e.") + column +
           "), 0) FROM sale_records e WHERE e.k = 'extend' AND e.code = vouchers.code)";
  };
  return "SELECT " + ts + " AS ts, code, mac, source, paid_pesos - " + extended("c") +
         " AS pesos, minutes_total - " + extended("m") + " AS minutes, 1 AS sales FROM vouchers "
         "WHERE " + ts + " >= ? AND " + ts + " IS NOT NULL" + condition;
}

std::string extensions_sql(const std::string& condition) {
  const std::string ts(SALE_TS_SQL);
  return "SELECT s.ts_unix AS ts, s.code AS code, vouchers.mac AS mac, 'extend' AS source, "
         "s.c AS pesos, s.m AS minutes, 0 AS sales FROM sale_records s JOIN vouchers ON "
         "vouchers.code = s.code WHERE s.k = 'extend' AND s.ts_unix >= ? AND " +
         ts + " IS NOT NULL" + condition;
}

std::string payments_sql(const std::string& condition) {
  return first_sales_sql(condition) + " UNION ALL " + extensions_sql(condition);
}

std::int64_t midnight_today_unix() {
  const std::time_t now = clock::now_unix();
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) throw std::runtime_error("local time unavailable");
  std::tm midnight{};
  midnight.tm_year = local.tm_year;
  midnight.tm_mon = local.tm_mon;
  midnight.tm_mday = local.tm_mday;
  // -1 lets mktime work out whether daylight saving holds at midnight, which can differ from now.
  midnight.tm_isdst = -1;
  const std::time_t out = std::mktime(&midnight);
  if (out == static_cast<std::time_t>(-1)) throw std::runtime_error("midnight not representable");
  return out;
}

}  // namespace taluvex::admin
