// The dashboard, the operator's landing page: every figure it shows when it loads, gathered in
// one record (sales, vouchers in use, the newest vouchers, the host's health, the sub-vendo
// count, the WAN/LAN collision warning and the clock). Its live cards refresh through the JSON
// polls of health.hpp and business_stats.hpp.
#pragma once

#include <string>

#include "common/base/json.hpp"

namespace taluvex::admin::dashboard {

inline constexpr int RECENT_VOUCHERS = 10;

// The two sale figures: vouchers sold and pesos paid since a time (given twice, as parameters:
// each extension counts at its own time), and ever (every voucher with its paid_pesos).
extern const std::string SOLD_SINCE_SQL;
extern const std::string SOLD_EVER_SQL;

// The record, keys in their order. A database failure logs one warning and leaves the figures
// not yet read at 0; the other parts report their own fallbacks. Never throws.
nlohmann::ordered_json load_dashboard_data();

}  // namespace taluvex::admin::dashboard
