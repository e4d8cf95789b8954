/*
 * Creates the index on the sale-time expression and works out the Unix time at which the current
 * local day began.
 */
#include "admin/sale_time.hpp"

#include <ctime>
#include <stdexcept>

#include "admin/admin.hpp"
#include "common/base/clock.hpp"
#include "common/base/db.hpp"

namespace taluvex::admin {

void init_sale_ts_index() {
  try {
    SQLite::Database conn = db::open_db(false);
    conn.exec(SALE_TS_INDEX_SQL);
  } catch (const std::exception& e) {
    logger()->warn("idx_vouchers_sale_ts init failed: {}", e.what());
  }
}

std::int64_t midnight_today_unix() {
  const std::time_t now = clock::now_unix();
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) throw std::runtime_error("local time unavailable");
  std::tm midnight{};
  midnight.tm_year = local.tm_year;
  midnight.tm_mon = local.tm_mon;
  midnight.tm_mday = local.tm_mday;
  // -1 lets mktime work out whether daylight saving holds at midnight; copying the flag of the
  // present moment could shift the result by the change on such a day.
  midnight.tm_isdst = -1;
  const std::time_t out = std::mktime(&midnight);
  if (out == static_cast<std::time_t>(-1)) throw std::runtime_error("midnight not representable");
  return out;
}

}  // namespace taluvex::admin
