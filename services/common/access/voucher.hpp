// How coins turn into connect time, and how voucher codes are written and minted.
// The records are plain values: every field is set at construction, results are returned by
// value, and shared instances are const, so nothing a caller holds changes under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace SQLite {
class Database;
}

namespace taluvex::voucher {

// Generated codes leave out the look-alikes 0, O, I and 1 so that a code read off a printed
// slip or a phone screen is typed back right.
inline constexpr std::string_view TALUVEX_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr std::string_view AMBIGUOUS = "0OI1";
inline constexpr std::size_t VOUCHER_CODE_LENGTH = 8;
// The most coins one combination spends; coins beyond it buy nothing and are not forfeited.
inline constexpr std::int64_t MAX_COINS_PER_TX = 50;

struct Rate {
  std::int64_t coins;
  std::int64_t minutes;
  std::int64_t validity_minutes;
  std::string name = "";
  bool active = true;
  bool locked = false;

  bool operator==(const Rate&) const = default;
};

struct RateUse {
  Rate rate;
  std::int64_t count;

  bool operator==(const RateUse&) const = default;
};

struct RateCombo {
  std::int64_t total_minutes;
  std::int64_t total_validity_minutes;
  std::vector<RateUse> rates_used;
  std::int64_t coins_used;
  std::int64_t coins_forfeited;
  std::string summary;

  bool operator==(const RateCombo&) const = default;
};

// VOUCHER_CODE_LENGTH symbols drawn uniformly and independently from TALUVEX_ALPHABET by OpenSSL's
// secure generator. Throws std::runtime_error only if that generator itself fails.
std::string generate_random_code();

// A random code that no `vouchers` row holds yet; it is not reserved, the caller inserts its
// row right after. Throws std::runtime_error "Could not generate a unique voucher code in <n>
// attempts" when every draw collided (at once for max_attempts <= 0); database errors pass
// through.
std::string generate_unique_voucher_code(SQLite::Database& conn, int max_attempts = 10);

// An operator-typed code: exactly VOUCHER_CODE_LENGTH characters A-Z or 0-9 (look-alikes
// allowed). The caller upper-cases it first and checks uniqueness itself.
bool is_valid_custom_code(std::string_view code);

// The combination of usable rates (active, coins > 0) that buys the most minutes for the
// coins; at most MAX_COINS_PER_TX of them are considered. Ties keep the forfeit, then the
// rate that comes first in `rates`.
RateCombo find_optimal_combo(std::int64_t coins, std::span<const Rate> rates);

// The value of an extension: what a fresh purchase of the same coins buys; no coins give
// the zero combination with an empty summary.
RateCombo compute_extend(std::int64_t coins_inserted, std::span<const Rate> rates);

}  // namespace taluvex::voucher

template <>
struct std::hash<taluvex::voucher::Rate> {
  std::size_t operator()(const taluvex::voucher::Rate& r) const noexcept;
};
template <>
struct std::hash<taluvex::voucher::RateUse> {
  std::size_t operator()(const taluvex::voucher::RateUse& u) const noexcept;
};
template <>
struct std::hash<taluvex::voucher::RateCombo> {
  std::size_t operator()(const taluvex::voucher::RateCombo& c) const noexcept;
};
