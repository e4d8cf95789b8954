// The largest numbers the operator's forms take. Beyond them a number is a slip of the keyboard,
// not a sale: refused with the form's error, so that nothing stored, summed or computed from it
// (a deadline in seconds, a lifetime in pesos) can wrap around.
#pragma once

#include <cstdint>

#include "common/access/voucher.hpp"

namespace taluvex::admin::form_bounds {

// Minutes of time, validity or shelf life: ten years.
inline constexpr std::int64_t MAX_MINUTES = std::int64_t{3653} * 1440;
// A price, a payment or a face value.
inline constexpr std::int64_t MAX_PESOS = 1'000'000;
// A rate's coins: a purchase prices at most this many.
inline constexpr std::int64_t MAX_RATE_COINS = voucher::MAX_COINS_PER_TX;
// Coins counted out of a box at a collection.
inline constexpr std::int64_t MAX_COUNTED_COINS = 1'000'000;

}  // namespace taluvex::admin::form_bounds
