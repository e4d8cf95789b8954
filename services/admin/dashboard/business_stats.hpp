// The business review of the dashboard: earnings over a rolling window by hour or day, by hour
// of the local day, by voucher price, and the usage totals, aggregated from the vouchers table
// and the extension sales of the outbox at each request (nothing is sampled or stored).
// Buckets and hours follow the box's local time through its current UTC offset.
#pragma once

#include <cstdint>
#include <string>

#include "common/base/json.hpp"

namespace taluvex::admin::business_stats {

// The five statements of a reply, each on the sale time's indexed text. Pesos are counted when
// they were paid (payments_sql, sale_time.hpp), counts are of vouchers sold. Their parameters:
// revenue (offset, bucket, bucket, offset, since, since), hours (offset, since, since), totals
// (since, since, since), the others (since).
extern const std::string REVENUE_SQL;
extern const std::string HOURS_SQL;
extern const std::string MIX_SQL;
extern const std::string TOTALS_SQL;
extern const std::string REPEAT_SQL;

// The window of a range key in seconds; an unknown key takes the "7d" window.
std::int64_t range_seconds(const std::string& range_key);

// The offset of local time from UTC now, in whole seconds; 28800 when it cannot be read.
std::int64_t local_utc_offset_secs();

// The reply for a range key (echoed as given), over the window that ends at now_unix. A
// database failure logs a debug line and answers what was computed before it.
nlohmann::ordered_json get_business_stats(const std::string& range_key, std::int64_t now_unix,
                                          std::int64_t utc_offset_secs);
// The same at the clock's now and the current offset.
nlohmann::ordered_json get_business_stats(const std::string& range_key = "7d");

}  // namespace taluvex::admin::business_stats
