// Sums and products of stored or operator-given whole numbers that stop at the int64 limits
// instead of overflowing: a deadline or a total past the limit stays the largest value, which
// every comparison treats as "never" or "too much", never as a wrapped negative.
#pragma once

#include <cstdint>
#include <limits>

namespace taluvex::saturating {

inline std::int64_t add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

inline std::int64_t sub(std::int64_t a, std::int64_t b) {
  std::int64_t difference = 0;
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  return b < 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

inline std::int64_t mul(std::int64_t a, std::int64_t b) {
  std::int64_t product = 0;
  if (!__builtin_mul_overflow(a, b, &product)) return product;
  return (a < 0) == (b < 0) ? std::numeric_limits<std::int64_t>::max()
                            : std::numeric_limits<std::int64_t>::min();
}

// The stored values that a step moves without leaving the int64 range: a value outside stays
// where it is, at the limit it stands for.
struct Shiftable {
  std::int64_t lowest;
  std::int64_t highest;
};
inline Shiftable shiftable_by(std::int64_t step) {
  constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  return {step < 0 ? MIN - step : MIN, step > 0 ? MAX - step : MAX};
}

}  // namespace taluvex::saturating
