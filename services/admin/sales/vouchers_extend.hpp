// Time added to a voucher by the operator: minutes, validity and an optional price, which is
// added to the voucher's paid total and booked as an "extend" sale in the same transaction.
#pragma once

#include <cstdint>
#include <optional>

namespace taluvex::admin::vouchers {

struct ExtendRow {
  std::int64_t minutes_total = 0;
  std::int64_t minutes_used = 0;
  std::int64_t validity_minutes = 0;
  std::optional<std::int64_t> first_used_at;
  std::int64_t expires_at = 0;
  std::int64_t paid_pesos = 0;
};

struct Extended {
  std::int64_t minutes_total = 0;
  std::int64_t validity_minutes = 0;
  std::int64_t expires_at = 0;
  std::int64_t paid_pesos = 0;
  bool operator==(const Extended&) const = default;
};

// The row after adding minutes, validity (already the form's 0 replaced by minutes) and a
// price at now. A never-connected voucher keeps its deadline to first connect; a connected one
// moves its deadline by the validity added, and never below the moment its remaining minutes
// could be used up from now (the validity then re-derived from the first use, rounded up to a
// minute).
Extended extend(const ExtendRow& row, std::int64_t minutes, std::int64_t validity,
                std::int64_t paid_pesos, std::int64_t now);

}  // namespace taluvex::admin::vouchers
