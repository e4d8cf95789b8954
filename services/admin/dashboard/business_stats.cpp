/*
 * Answers the dashboard's business review as one JSON object, computed from the database on each
 * call. The SQL texts are assembled once at start-up from shared pieces; get_business_stats binds
 * them to the window's start, the bucket width and the UTC offset and runs them in turn on one
 * connection. The reply is first filled with zeros and empty arrays, so an exception part-way
 * leaves every key present and the figures not yet reached at their defaults.
 */
#include "admin/dashboard/business_stats.hpp"

#include <array>
#include <ctime>
#include <exception>
#include <map>
#include <utility>

#include "admin/frame/admin.hpp"
#include "admin/sales/sale_time.hpp"
#include "admin/sales/sales.hpp"
#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "common/base/text.hpp"

namespace taluvex::admin::business_stats {

namespace {

constexpr std::int64_t HOUR_S = 3600;
constexpr std::int64_t DAY_S = 86400;
constexpr std::int64_t FALLBACK_OFFSET_S = 28800;

constexpr std::array<std::pair<const char*, std::int64_t>, 3> RANGES{
    {{"24h", DAY_S}, {"7d", 7 * DAY_S}, {"30d", 30 * DAY_S}}};

// A NULL, which SUM gives for a group without a non-null value, counts as 0.
std::int64_t int_of(const SQLite::Column& column) {
  return column.isNull() ? 0 : column.getInt64();
}

// TS, IN_WINDOW and PAYMENTS must stay above the statements built from them: strings at namespace
// scope are initialised in the order of their definition within a source file.
const std::string TS = SALE_TS_SQL;
// A sale in the window: its sale time set and not before the window's start.
const std::string IN_WINDOW = " FROM vouchers WHERE " + TS + " >= ? AND " + TS + " IS NOT NULL";
// Money by when it was paid (payments_sql): the counts are of vouchers, the pesos of payments.
const std::string PAYMENTS = "(" + payments_sql("") + ")";

}  // namespace

// The offset is added before the integer division and taken off after it, so b is the UTC second
// at which a local hour or day begins. With offset 28800 and bucket 86400, ts 1700000000 gives
// 19676 whole days, 1700006400 seconds, and b = 1699977600, a local midnight.
const std::string REVENUE_SQL =
    "SELECT ((ts + ?) / ?) * ? - ? AS b, SUM(pesos), SUM(sales) FROM " + PAYMENTS +
    " GROUP BY b ORDER BY b";
// The same hour of different days falls into one group. With offset 28800, ts 1700000000 (22:13
// UTC) counts in hour 6.
const std::string HOURS_SQL =
    "SELECT CAST(strftime('%H', ts + ?, 'unixepoch') AS INTEGER) AS h, SUM(pesos), SUM(sales) "
    "FROM " + PAYMENTS + " GROUP BY h ORDER BY h";
// The prices vouchers were sold at: a voucher's first sale, without what its extensions paid
// later (no rate costs a voucher's grown total).
const std::string MIX_SQL = "SELECT pesos, COUNT(*) FROM (" + first_sales_sql("") +
                            ") WHERE pesos > 0 GROUP BY pesos ORDER BY pesos";
// Placeholders bind in text order: two for each PAYMENTS, then one for IN_WINDOW, all five the
// window's start. The test on sales and pesos yields 1 or 0, so its SUM is a count.
const std::string TOTALS_SQL =
    "SELECT (SELECT COALESCE(SUM(pesos),0) FROM " + PAYMENTS +
    "), COUNT(*), COALESCE(SUM(minutes_total),0), COALESCE(SUM(minutes_used),0), "
    "COUNT(DISTINCT NULLIF(mac, '')), (SELECT COALESCE(SUM(sales = 1 AND pesos > 0),0) FROM " +
    PAYMENTS + ")" + IN_WINDOW;
// Grouped by +mac: the same groups, but the MAC index, which would spare the grouping's sort,
// no longer draws SQLite into reading every voucher instead of the window's.
const std::string REPEAT_SQL = "SELECT COUNT(*) FROM ( SELECT mac" + IN_WINDOW +
                               " AND mac <> '' GROUP BY +mac HAVING COUNT(*) > 1 )";

std::int64_t range_seconds(const std::string& range_key) {
  for (const auto& [key, seconds] : RANGES) {
    if (range_key == key) return seconds;
  }
  // Written apart from RANGES, so a change to the "7d" row there has to be made here too.
  return 7 * DAY_S;
}

std::int64_t local_utc_offset_secs() {
  const std::time_t now = clock::now_unix();
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) return FALLBACK_OFFSET_S;
  return local.tm_gmtoff;
}

nlohmann::ordered_json get_business_stats(const std::string& range_key, std::int64_t now_unix,
                                          std::int64_t utc_offset_secs) {
  const std::int64_t span = range_seconds(range_key);
  // The window rolls and is not aligned to buckets, so the first bucket usually starts before
  // since and holds only its later part.
  const std::int64_t since = now_unix - span;
  // Strictly greater: "24h" equals DAY_S and is cut into hours, "7d" and "30d" into days.
  const bool by_day = span > DAY_S;
  const std::int64_t bucket = by_day ? DAY_S : HOUR_S;

  nlohmann::ordered_json reply;
  reply["range"] = range_key;
  reply["by_day"] = by_day;
  reply["revenue"] = nlohmann::ordered_json::array();
  reply["hours"] = nlohmann::ordered_json::array();
  reply["mix"] = nlohmann::ordered_json::array();
  reply["total_pesos"] = 0;
  reply["total_count"] = 0;
  reply["sold_count"] = 0;
  reply["avg_pesos"] = 0;
  reply["minutes_sold"] = 0;
  reply["minutes_used"] = 0;
  reply["repeat_customers"] = 0;
  reply["unique_customers"] = 0;

  try {
    SQLite::Database conn = db::open_db(true);

    SQLite::Statement revenue =
        db::statement(conn, REVENUE_SQL, utc_offset_secs, bucket, bucket, utc_offset_secs, since,
                      since);
    // Rows are gathered aside and moved in when complete: a step that throws midway leaves the
    // empty array in the reply, not half a series.
    nlohmann::ordered_json buckets = nlohmann::ordered_json::array();
    while (revenue.executeStep()) {
      buckets.push_back({{"ts", int_of(revenue.getColumn(0))},
                         {"pesos", int_of(revenue.getColumn(1))},
                         {"count", int_of(revenue.getColumn(2))}});
    }
    reply["revenue"] = std::move(buckets);

    SQLite::Statement hours = db::statement(conn, HOURS_SQL, utc_offset_secs, since, since);
    std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> by_hour;
    while (hours.executeStep()) {
      by_hour[int_of(hours.getColumn(0))] = {int_of(hours.getColumn(1)),
                                             int_of(hours.getColumn(2))};
    }
    nlohmann::ordered_json day = nlohmann::ordered_json::array();
    // The query returns only hours that had payments; the others are filled with zeros, so the
    // answer has 24 entries in order.
    for (std::int64_t h = 0; h < 24; ++h) {
      const auto it = by_hour.find(h);
      const auto [pesos, count] =
          it == by_hour.end() ? std::pair<std::int64_t, std::int64_t>{} : it->second;
      day.push_back({{"hour", h}, {"pesos", pesos}, {"count", count}});
    }
    reply["hours"] = std::move(day);

    SQLite::Statement mix = db::statement(conn, MIX_SQL, since);
    nlohmann::ordered_json prices = nlohmann::ordered_json::array();
    while (mix.executeStep()) {
      prices.push_back({{"pesos", int_of(mix.getColumn(0))}, {"count", int_of(mix.getColumn(1))}});
    }
    reply["mix"] = std::move(prices);

    SQLite::Statement totals = db::statement(conn, TOTALS_SQL, since, since, since, since, since);
    if (totals.executeStep()) {
      const std::int64_t pesos = int_of(totals.getColumn(0));
      const std::int64_t count = int_of(totals.getColumn(1));
      reply["total_pesos"] = pesos;
      reply["total_count"] = count;
      reply["minutes_sold"] = int_of(totals.getColumn(2));
      reply["minutes_used"] = int_of(totals.getColumn(3));
      // A batch voucher has no device yet: the empty MAC is nobody.
      reply["unique_customers"] = int_of(totals.getColumn(4));
      // As the sales page counts: the vouchers issued, those sold (paid for), and the average
      // over those sold.
      const std::int64_t sold = int_of(totals.getColumn(5));
      reply["sold_count"] = sold;
      // Without a sold voucher the average keeps its preset 0 and no division by zero is asked
      // for.
      if (sold != 0) reply["avg_pesos"] = sales::average(pesos, sold);
    }

    SQLite::Statement repeat = db::statement(conn, REPEAT_SQL, since);
    if (repeat.executeStep()) reply["repeat_customers"] = int_of(repeat.getColumn(0));
  } catch (const std::exception& e) {
    logger()->debug("business stats failed: {}", e.what());
  }
  return reply;
}

// The clock and the time zone are read only here; the overload above takes both as arguments.
nlohmann::ordered_json get_business_stats(const std::string& range_key) {
  return get_business_stats(range_key, clock::now_unix(), local_utc_offset_secs());
}

}  // namespace taluvex::admin::business_stats
