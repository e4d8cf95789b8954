/*
 * Copies the active rate rows into the type that pricing works on, in the order the database
 * returns them; a non-zero locked column becomes true.
 */
#include "portal/rates.hpp"

#include "common/base/db.hpp"

namespace taluvex::portal {

std::vector<voucher::Rate> load_rates() {
  std::vector<voucher::Rate> rates;
  for (const db::ActiveRate& row : db::get_active_rates()) {
    rates.push_back({.coins = row.coins,
                     .minutes = row.minutes,
                     .validity_minutes = row.validity_minutes,
                     .name = row.name,
                     .locked = row.locked != 0});
  }
  return rates;
}

}  // namespace taluvex::portal
