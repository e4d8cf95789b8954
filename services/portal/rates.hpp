// The operator's coin rates for pricing, read afresh for every purchase and poll, so that a
// change applies to the next one. The pages' list is common/access/rate_table's.
#pragma once

#include <vector>

#include "common/access/voucher.hpp"

namespace taluvex::portal {

// The active rates, fewest coins first, for pricing. Throws when the database cannot be read.
std::vector<voucher::Rate> load_rates();

}  // namespace taluvex::portal
