// The operator's coin rates, read afresh for every purchase and poll, and for the pages kept
// until the database changes, so that a change applies to the next purchase, poll or page.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/access/voucher.hpp"

namespace taluvex::portal {

// The active rates, fewest coins first, for pricing. Throws when the database cannot be read.
std::vector<voucher::Rate> load_rates();

// What the customer pages list: the active rates and the locked ones (the base rate stays
// listed when the operator deactivates everything else), fewest coins first. Empty, after a
// warning, when the database cannot be read.
struct DisplayRate {
  std::int64_t coins = 0;
  std::int64_t minutes = 0;
  std::int64_t validity_minutes = 0;
  std::string name;
  bool operator==(const DisplayRate&) const = default;
};
std::vector<DisplayRate> load_active_rates();

}  // namespace taluvex::portal
