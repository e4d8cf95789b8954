/*
 * Computes a voucher's totals after an extension and lays them out as the JSON answer, from its
 * arguments alone: the caller supplies `now` and stores the result.
 */
#include "portal/extend_math.hpp"

#include <algorithm>

namespace taluvex::portal::extend {

Extension extend_totals(const VoucherTotals& row, std::int64_t coins,
                        const voucher::RateCombo& combo, std::int64_t now) {
  Extension out;
  out.added_minutes = combo.total_minutes;
  out.added_validity_minutes = combo.total_validity_minutes;
  out.new_minutes_total = row.minutes_total + out.added_minutes;
  out.new_validity_minutes = row.validity_minutes + out.added_validity_minutes;
  out.new_expires_at = row.expires_at + out.added_validity_minutes * 60;
  // Minutes used beyond the old total come out of the added ones: 60 total, 70 used and 30 added
  // leave 20.
  out.new_minutes_remaining = std::max<std::int64_t>(out.new_minutes_total - row.minutes_used, 0);
  // The deadline must leave room for the remaining minutes. With `now` 10000, 70 minutes left and
  // a deadline of 12400, only 2400 of 4200 seconds fit, so it moves to 14200; for a voucher
  // created at 4030 the validity becomes 170 minutes. With nothing left, a past deadline moves to
  // `now`.
  if (out.new_expires_at - now < out.new_minutes_remaining * 60) {
    out.new_expires_at = now + out.new_minutes_remaining * 60;
    // Whole minutes from creation to the new deadline, rounded up.
    out.new_validity_minutes = (out.new_expires_at - row.created_at + 59) / 60;
  }
  out.new_paid_pesos = row.paid_pesos.value_or(0) + coins;
  out.new_paid_coins = row.paid_coins.value_or(0) + coins;
  // After the correction above, this equals `now` plus the remaining minutes, or `now` itself when
  // none are left.
  out.effective_ends_at = now + std::min(std::max<std::int64_t>(out.new_expires_at - now, 0),
                                         out.new_minutes_remaining * 60);
  return out;
}

nlohmann::ordered_json done_answer_voucher(const std::string& code, std::int64_t coins,
                                           const Extension& extension,
                                           const voucher::RateCombo& combo,
                                           std::int64_t timeout_seconds) {
  // `coins_used` is what went onto this voucher, which can be less than was inserted.
  return {
      {"code", code},
      {"coins_used", coins},
      {"added_minutes", extension.added_minutes},
      {"added_validity_minutes", extension.added_validity_minutes},
      {"new_minutes_total", extension.new_minutes_total},
      {"new_minutes_remaining", extension.new_minutes_remaining},
      {"new_validity_minutes", extension.new_validity_minutes},
      {"new_expires_at", extension.new_expires_at},
      {"new_effective_ends_at_unix", extension.effective_ends_at},
      {"new_timeout_seconds", timeout_seconds},
      {"summary", combo.summary.empty() ? "+" + std::to_string(extension.added_minutes) + " min"
                                        : combo.summary},
  };
}

}  // namespace taluvex::portal::extend
