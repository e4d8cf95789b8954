// The rates a customer is shown: the portal's pages list them, and the admin's preview of
// those pages shows the same list, so the operator sees the box's own rates there.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/base/json.hpp"

namespace taluvex::rate_table {

// The active rates and the locked ones (the base rate stays listed when the operator
// deactivates everything else), fewest coins first. Kept on the calling thread until the
// database changes. Empty, after a warning, when the database cannot be read.
struct Rate {
  std::int64_t coins = 0;
  std::int64_t minutes = 0;
  std::int64_t validity_minutes = 0;
  std::string name;
  bool operator==(const Rate&) const = default;
};
std::vector<Rate> load_active_rates();

// The rates as the customer pages' rate table reads them: coins, the coins with their noun
// ("1 coin", "5 coins"), minutes, validity minutes and name.
nlohmann::ordered_json rows(const std::vector<Rate>& rates);

}  // namespace taluvex::rate_table
