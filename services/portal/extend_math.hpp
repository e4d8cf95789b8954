// What an extension with coins adds to a voucher: the same minutes and validity as a new
// purchase of those coins, with the deadline moved out when it would come before the
// minutes could be used. A pure function of the row, the coins, the combination and `now`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/access/voucher.hpp"
#include "common/base/json.hpp"

namespace taluvex::portal::extend {

struct VoucherTotals {
  std::int64_t minutes_total = 0;
  std::int64_t minutes_used = 0;
  std::int64_t validity_minutes = 0;
  std::int64_t created_at = 0;
  std::int64_t expires_at = 0;
  std::optional<std::int64_t> paid_pesos;
  std::optional<std::int64_t> paid_coins;
};

struct Extension {
  std::int64_t added_minutes = 0;
  std::int64_t added_validity_minutes = 0;
  std::int64_t new_minutes_total = 0;
  std::int64_t new_validity_minutes = 0;
  std::int64_t new_expires_at = 0;
  std::int64_t new_minutes_remaining = 0;
  std::int64_t new_paid_pesos = 0;
  std::int64_t new_paid_coins = 0;
  std::int64_t effective_ends_at = 0;
};

// Every coin counted is paid, the ones the combination forfeits too.
Extension extend_totals(const VoucherTotals& row, std::int64_t coins,
                        const voucher::RateCombo& combo, std::int64_t now);

// The `voucher` object of a successful Done, eleven keys.
nlohmann::ordered_json done_answer_voucher(const std::string& code, std::int64_t coins,
                                           const Extension& extension,
                                           const voucher::RateCombo& combo,
                                           std::int64_t timeout_seconds);

}  // namespace taluvex::portal::extend
